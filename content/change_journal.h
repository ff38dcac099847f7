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
// Its pieces, one concern each:
//   journal_lines.h     what a line records and the line codec (the format)
//   change_journal.h    the writer (this header)
//   journal_parser.h    reading a journal back into its transactions' sections
//   journal_decision.h  whether a transaction committed, from its rows
//   journal_recovery.h  undoing file changes, and recoverChangeJournal, which
//                       trellis_configure runs before the set-aside recovery
//
// Threads: as WriteTransaction, one at a time, on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "content/database.h"
#include "content/journal_lines.h"
#include "foundation/file_handle.h"

namespace trellis::content {

// The journal's file name in the database directory.
constexpr char kChangeJournalName[] = ".trellis-changes";

std::string changeJournalPath(const std::string& databaseDirectory);

// Makes the empty journal in the directory, when there is none, and makes its
// entry durable. A failure is left to the first transaction, which makes the
// journal then.
void prepareChangeJournal(const std::string& databaseDirectory);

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
  // Appends the facts each file's row will have once committed (`factsOf`
  // of each id, in that order) and the commit mark, and makes them durable.
  // The lines go out a buffer at a time, so a transaction of many files
  // never holds them all; cut off before its mark, the section reads as not
  // committed, which it is not yet. Throws DatabaseError.
  void recordCommit(const std::vector<std::string>& ids,
                    const std::function<RowFacts(const std::string& id)>& factsOf);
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
  foundation::FileHandle file_;
  int64_t keptBytes_ = 0;  // what the file held before this transaction
};

}  // namespace trellis::content
