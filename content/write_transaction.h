// WriteTransaction: a content-store operation's SQLite transaction together
// with the file changes made inside it, so that both commit or both are
// undone.
#pragma once

#include <string>
#include <vector>

#include "content/database.h"

// The writing transaction of one operation: "BEGIN IMMEDIATE TRANSACTION" on
// construction (so a lock held by another connection is waited for instead of
// failing later), "COMMIT" in commit(). A transaction that is destroyed
// without a successful commit() runs "ROLLBACK" and then undoes the file
// changes recorded in it, newest first: each recorded move is moved back
// (never replacing a file), each copy that was set aside is renamed back.
// After a successful COMMIT the set-aside copies are unlinked.
//
// The Database must outlive the transaction. Not thread-safe.
class WriteTransaction {
 public:
  // `databaseDirectory` is where copies are set aside, and below which the
  // placement layer (copy_placement.h) moves them. Throws DatabaseError when
  // BEGIN fails.
  WriteTransaction(Database& db, std::string databaseDirectory);
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  // Throws DatabaseError when COMMIT fails; the destructor then rolls back.
  void commit();
  bool committed() const { return committed_; }

  // Records a move that has already happened, so a rollback moves the file
  // from `to` back to `from`.
  void recordMove(const std::string& from, const std::string& to);

  // Moves `from` to `to` without replacing anything at `to` and records the
  // move. False (errno set by the move) when the move failed; nothing is
  // recorded then.
  bool moveFile(const std::string& from, const std::string& to);

  // Deletes the copy at `path` of file `fileId` in a way the transaction can
  // take back: the copy is renamed to the hidden set-aside name (see
  // set_aside.h) now and unlinked after COMMIT. True when the copy was set
  // aside or when nothing lies at `path`; false when the rename failed, in
  // which case the copy cannot be deleted and stays where it is.
  bool setAsideCopy(const std::string& fileId, const std::string& path);

  Database& database() { return db_; }
  const std::string& databaseDirectory() const { return databaseDirectory_; }

 private:
  struct FileChange {
    std::string from;  // where the file was before the change
    std::string to;    // where it is now
    bool setAside;     // `to` is a set-aside copy, unlinked after COMMIT
  };

  void undoFileChanges();

  Database& db_;
  std::string databaseDirectory_;
  std::vector<FileChange> changes_;
  bool committed_ = false;
};
