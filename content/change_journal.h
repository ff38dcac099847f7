// The change journal: the file changes of one writing transaction, written
// down before each is made, so that after a crash the next trellis_configure
// can tell whether the transaction committed and, when it did not, put every
// file back where the rows that survived say it is.
//
// The journal is kChangeJournalName in the database directory, beside the
// database; SQLite never uses that name. WriteTransaction appends to it:
//   - before a file's first change, the facts of its row as they stand then
//     (whether it exists, its state and stored path);
//   - each change before it is made: a move or a set-aside, with the file id,
//     both paths and the identity (device and inode) of the file moved;
//   - right before COMMIT, the facts each changed file's row will have once
//     committed, and a commit mark;
//   - after a rollback, a rolled-back mark.
// It is made durable (fsync, with its directory entry when the file is new)
// before the first change and before COMMIT, and cut back to empty after
// COMMIT and the unlinks of the set-aside copies, or after a rollback whose
// changes were all undone. The file itself stays between transactions: an
// empty journal means that nothing is to be recovered.
//
// Deciding after a crash (recoverChangeJournal): without a commit mark, or
// with a rolled-back mark, COMMIT never took effect. Otherwise the rows
// decide, once: each file whose before and after facts differ votes
// "committed" when its row now shows the after facts and "rolled back" when
// it shows the before facts. The transaction counts as committed on
// committed votes alone; anything else is undone, because undoing never
// deletes a file, while keeping the changes of a transaction that rolled back
// would lose the copies it had set aside. The database format is untouched:
// the decision reads only the rows the transaction wrote anyway.
//
// Undoing runs newest first, and a file goes back only when the file recorded
// (by identity) lies at the new path and nothing lies at the old one, so
// undoing twice (a crash during recovery) does no harm. A change that cannot
// be undone, and every older change that shares a path or a file with it,
// stays in the journal, marked rolled back, for the next configure.
//
// Threads: as WriteTransaction, one at a time, on the caller's thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "content/database.h"
#include "foundation/file_handle.h"
#include "foundation/files.h"

// The journal's file name in the database directory.
constexpr char kChangeJournalName[] = ".trellis-changes";

std::string changeJournalPath(const std::string& databaseDirectory);

// Makes the empty journal in the directory, when there is none, and makes its
// entry durable. A failure is left to the first transaction, which makes the
// journal then.
void prepareChangeJournal(const std::string& databaseDirectory);

enum class FileChangeKind {
  Move,      // a copy moved (into the content folder, to another folder or name)
  SetAside,  // a copy renamed to its set-aside name, to be unlinked after COMMIT
};

// One file change of a transaction.
struct FileChange {
  FileChangeKind kind = FileChangeKind::Move;
  std::string fileId;     // the row the copy belongs to
  std::string from;       // where the file was
  std::string to;         // where it goes: always below the database directory
  FileIdentity identity;  // of the file, read before the change
};

// What the journal records of one file's row.
struct RowFacts {
  bool exists = false;
  int64_t state = 0;
  std::string path;  // stored form
  bool operator==(const RowFacts&) const = default;
};

// The facts of the file's row on an open connection. Throws DatabaseError.
RowFacts readRowFacts(Database& db, const std::string& fileId);

// Paths and files of changes that could not be undone: an older change that
// shares one of them depends on it and is not undone either.
class UndoBarrier {
 public:
  bool holds(const FileChange& change) const;
  void add(const FileChange& change);

 private:
  std::set<std::string> paths_;
  std::set<std::string> fileIds_;
};

struct UndoOutcome {
  std::vector<FileChange> kept;      // not undone, oldest first
  size_t undone = 0;                 // files moved back
  std::vector<std::string> putBack;  // where they went back to, newest change first
  std::string failure;               // why the first change kept could not be undone
};

// Undoes `changes` (given oldest first) newest first, as described above,
// leaving alone every change the barrier holds and adding those it keeps.
UndoOutcome undoFileChanges(const std::vector<FileChange>& changes, UndoBarrier& barrier);

// The journal of one transaction. Opens the file at the first change; until
// then it costs nothing. Not copyable.
class ChangeJournal {
 public:
  explicit ChangeJournal(std::string databaseDirectory);
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  // Appends a change about to be made, preceded by the facts of its file's
  // row when `before` is given (the file's first change). The first call
  // opens the journal (behind what an earlier recovery kept there) and makes
  // it durable before returning. Throws DatabaseError when the journal cannot
  // be written; the change must then not be made.
  void recordChange(const FileChange& change, const RowFacts* before);
  // Appends several changes about to be made, each preceded by its row's
  // facts when `before` holds them (the same index; null for none), and
  // makes them durable with one sync, so they can all be made afterwards.
  // Throws DatabaseError; none of them may be made then.
  void recordChanges(const std::vector<FileChange>& changes,
                     const std::vector<const RowFacts*>& before);
  // Appends the facts the rows will have once committed and the commit mark,
  // and makes them durable. Throws DatabaseError.
  void recordCommit(const std::vector<std::pair<std::string, RowFacts>>& after);
  // Appends the rolled-back mark; false when it cannot be written.
  bool recordRolledBack();
  // Takes this transaction's lines out again: cuts the file back to what an
  // earlier recovery kept there (to empty, as a rule). False (errno set) when that
  // failed; the next configure then finds a transaction it can decide.
  bool discard();

  bool isOpen() const { return file_.isOpen(); }

 private:
  void append(const std::string& lines);
  void appendChanges(const std::vector<FileChange>& changes,
                     const std::vector<const RowFacts*>& before, bool durable);

  std::string directory_;
  std::string path_;
  FileHandle file_;
  int64_t keptBytes_ = 0;  // what the file held before this transaction
};

// What recovery leaves for the set-aside recovery (set_aside.h).
struct JournalRecovery {
  // The journal could not be read, or the rows not: every set-aside copy is
  // left where it is.
  bool keepAllSetAside = false;
  // Set-aside copies that changes kept in the journal still name.
  std::set<std::string> keptSetAside;
  // Where files were put back: the places operations that did not commit
  // had taken them from (a host's source file, a received file in the
  // incoming directory, a copy's old path).
  std::vector<std::string> putBack;
};

// Run by trellis_configure before the set-aside recovery: decides each
// transaction the journal in `databaseDirectory` holds, from the rows of
// `databasePath` (holding the write lock while it works, so no other writer
// runs meanwhile), finishes what committed (unlinks its set-aside copies) and
// undoes what did not. Removes the journal, or rewrites it with the changes
// that could not be undone (one Error line); an empty journal is left as it
// is. Never creates the database.
JournalRecovery recoverChangeJournal(const std::string& databaseDirectory,
                                     const std::string& databasePath);
