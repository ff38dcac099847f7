#include "content/write_transaction.h"

#include <cerrno>
#include <utility>

#include "content/set_aside.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"

WriteTransaction::WriteTransaction(Database& db, std::string databaseDirectory)
    : db_(db), databaseDirectory_(std::move(databaseDirectory)) {
  db_.exec("BEGIN IMMEDIATE TRANSACTION");
}

WriteTransaction::~WriteTransaction() {
  if (committed_) return;
  if (db_.inTransaction() && !db_.tryExec("ROLLBACK")) {
    logError(formatString("ROLLBACK failed: %s", db_.errorMessage().c_str()));
  }
  undoFileChanges();
}

void WriteTransaction::commit() {
  db_.exec("COMMIT");
  committed_ = true;
  for (const FileChange& change : changes_) {
    // A copy that cannot be unlinked now is found by the next configure.
    if (change.setAside && !deleteFile(change.to) && errno != ENOENT) {
      logErrnoError(change.to, "unlink");
    }
  }
  changes_.clear();
}

void WriteTransaction::recordMove(const std::string& from, const std::string& to) {
  changes_.push_back({from, to, false});
}

bool WriteTransaction::moveFile(const std::string& from, const std::string& to) {
  if (!::moveFile(from, to)) return false;
  recordMove(from, to);
  return true;
}

bool WriteTransaction::setAsideCopy(const std::string& fileId, const std::string& path) {
  FileStatus status;
  if (path.empty() || !getFileStatus(path, status)) return true;  // nothing to delete
  const std::string hidden = setAsidePath(databaseDirectory_, fileId);
  if (hidden.empty()) {
    errno = EINVAL;
    logErrnoError(path, "set aside");
    return false;
  }
  if (!setAsideFile(path, hidden)) {
    logErrnoError(path, "set aside");
    return false;
  }
  changes_.push_back({path, hidden, true});
  return true;
}

void WriteTransaction::undoFileChanges() {
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
    if (!::moveFile(change->to, change->from)) {
      logErrnoError(change->to, formatString("move back to %s", change->from.c_str()));
    }
  }
  changes_.clear();
}
