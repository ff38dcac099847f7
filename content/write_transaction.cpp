#include "content/write_transaction.h"

#include <cerrno>
#include <utility>

#include "content/set_aside.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"

WriteTransaction::WriteTransaction(Database& db, std::string databaseDirectory)
    : db_(db), databaseDirectory_(std::move(databaseDirectory)), journal_(databaseDirectory_) {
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
  if (journal_.isOpen()) {
    // What the rows will say once committed: after a crash, the rows that
    // survive are compared with these to tell whether COMMIT took effect.
    std::vector<std::pair<std::string, RowFacts>> after;
    after.reserve(changed_.size());
    for (const std::string& id : changed_) after.emplace_back(id, readRowFacts(db_, id));
    journal_.recordCommit(after);
  }
  db_.exec("COMMIT");
  committed_ = true;
  for (const FileChange& change : changes_) {
    // A copy that cannot be unlinked now is found by the next configure.
    if (change.kind == FileChangeKind::SetAside && !deleteFile(change.to) && errno != ENOENT) {
      logErrnoError(change.to, "unlink");
    }
  }
  changes_.clear();
  if (journal_.isOpen() && !journal_.discard()) {
    logErrnoError(changeJournalPath(databaseDirectory_), "empty the change journal");
  }
}

void WriteTransaction::journal(const FileChange& change) {
  const bool first = changedSet_.count(change.fileId) == 0;
  RowFacts before;
  if (first) before = readRowFacts(db_, change.fileId);
  journal_.recordChange(change, first ? &before : nullptr);
  if (first) {
    changedSet_.insert(change.fileId);
    changed_.push_back(change.fileId);
  }
}

bool WriteTransaction::moveFile(const std::string& fileId, const std::string& from,
                                const std::string& to) {
  FileChange change{FileChangeKind::Move, fileId, from, to, {}};
  if (!getFileIdentity(from, change.identity)) return false;
  journal(change);
  if (!::moveFile(from, to)) return false;
  changes_.push_back(std::move(change));
  return true;
}

bool WriteTransaction::setAsideCopy(const std::string& fileId, const std::string& path) {
  FileChange change{
      FileChangeKind::SetAside, fileId, path, setAsidePath(databaseDirectory_, fileId), {}};
  if (path.empty() || !getFileIdentity(path, change.identity)) return true;  // nothing to delete
  if (change.to.empty()) {
    errno = EINVAL;
    logErrnoError(path, "set aside");
    return false;
  }
  journal(change);
  if (!setAsideFile(path, change.to)) {
    logErrnoError(path, "set aside");
    return false;
  }
  changes_.push_back(std::move(change));
  return true;
}

void WriteTransaction::undoFileChanges() {
  UndoBarrier barrier;
  const UndoOutcome outcome = ::undoFileChanges(changes_, barrier);
  changes_.clear();
  if (!journal_.isOpen()) return;
  if (outcome.kept.empty()) {
    if (!journal_.discard()) {
      logErrnoError(changeJournalPath(databaseDirectory_), "empty the change journal");
    }
    return;
  }
  // The journal keeps every change; the next configure finds this one
  // decided and puts back what it still can.
  journal_.recordRolledBack();
  logError(formatString("Could not undo %zu file changes (%s); the next configure tries again",
                        outcome.kept.size(), outcome.failure.c_str()));
}
