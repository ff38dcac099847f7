// WriteTransaction: a content-store operation's SQLite transaction together
// with the file changes made inside it, so that both commit or both are
// undone, also across a crash.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "content/change_journal.h"
#include "content/database.h"

namespace trellis::content {

// The writing transaction of one operation: "BEGIN IMMEDIATE TRANSACTION" on
// construction (so a lock held by another connection is waited for instead of
// failing later), "COMMIT" in commit(). Every file change goes through it and
// is written to the change journal (change_journal.h) before it is made. A
// transaction that is destroyed without a successful commit() runs
// "ROLLBACK" and then undoes its file changes, newest first: each moved file
// is moved back and each copy that was set aside is renamed back, never
// replacing a file. After a successful COMMIT the set-aside copies are
// unlinked. The journal is removed after either, unless a change could not
// be undone (one Error line): the next trellis_configure tries again.
//
// Test seam: runs right after each successful COMMIT of a WriteTransaction,
// with its database directory, so a test can place COMMIT among the file
// changes it observes (files.h). Null removes it.
void setCommitObserverForTesting(void (*observer)(const std::string& databaseDirectory));

// The Database must outlive the transaction. Not thread-safe.
class WriteTransaction {
 public:
  // `databaseDirectory` holds the journal and the set-aside copies, and is
  // where the placement layer (copy_placement.h) moves copies. Throws
  // DatabaseError when BEGIN fails.
  WriteTransaction(Database& db, std::string databaseDirectory);
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  // Throws DatabaseError when COMMIT (or the journal before it) fails; the
  // destructor then rolls back.
  void commit();

  // Tells the transaction what the row of `fileId` holds now and will hold
  // at COMMIT, so COMMIT need not read it back for the journal: only for a
  // row the caller writes no more.
  void noteRowFacts(const std::string& fileId, const RowFacts& facts);
  // Makes room for `files` more files changed (and their facts noted) at
  // once, so that a call of thousands of files does not hold each list
  // twice over while it grows.
  void expectFiles(size_t files);

  // SAVEPOINT around one part of the transaction: what a part that failed
  // wrote to the database goes (ROLLBACK TO), the rest of the transaction
  // stays. File changes are not covered: the part puts back its own.
  void beginPart();
  void endPart();
  // Rolls the database back to the part's start; false when even that
  // failed (the whole transaction must then roll back).
  bool abandonPart();
  bool committed() const { return committed_; }

  // Moves the file at `from`, the copy of file `fileId` (or the file that
  // becomes its copy), to `to` without replacing anything there. False
  // (errno set) when nothing lies at `from` or the move failed. Throws
  // DatabaseError when the journal cannot be written; nothing moved then.
  bool moveFile(const std::string& fileId, const std::string& from, const std::string& to);

  // One move of a batch (moveFiles).
  struct PlannedMove {
    std::string fileId;
    std::string from;
    std::string to;
    // The identity of the file at `from`, when the caller has just read it.
    std::optional<foundation::FileIdentity> identity;
    // The file's row is to be made by this transaction: none exists yet.
    bool newRow = false;
  };
  // Makes several moves as moveFile does, with one journal sync for all of
  // them: every move whose source is there is written to the journal and
  // made durable first, then each destination directory is made once and the
  // moves are made in order. Returns, per move, 0 when it was made, else the
  // errno of its failure (ENOENT when nothing lay at `from`). Throws
  // DatabaseError when the journal cannot be written; nothing moved then.
  std::vector<int> moveFiles(const std::vector<PlannedMove>& moves);
  // Puts a file this transaction moved from `from` to `to` back at `from`
  // (never replacing anything there) and forgets the move; false (errno
  // set) when it cannot, and the move stays the transaction's to undo.
  bool moveBack(const std::string& fileId, const std::string& to);

  // Deletes the copy at `path` of file `fileId` in a way the transaction can
  // take back: the copy is renamed to the hidden set-aside name (see
  // set_aside.h) now and unlinked after COMMIT. True when the copy was set
  // aside or when nothing lies at `path`; false when the rename failed, in
  // which case the copy cannot be deleted and stays where it is. Throws
  // DatabaseError when the journal cannot be written.
  bool setAsideCopy(const std::string& fileId, const std::string& path);

  Database& database() { return db_; }
  const std::string& databaseDirectory() const { return databaseDirectory_; }

 private:
  // Writes the change to the journal, with its row's facts when it is the
  // file's first change.
  void journal(const FileChange& change);
  void undoFileChanges();

  Database& db_;
  std::string databaseDirectory_;
  std::vector<FileChange> changes_;   // made, oldest first
  std::vector<std::string> changed_;  // files with a change, in first-change order
  std::set<std::string> changedSet_;
  std::unordered_map<std::string, RowFacts> notedFacts_;
  ChangeJournal journal_;
  bool committed_ = false;
};

}  // namespace trellis::content
