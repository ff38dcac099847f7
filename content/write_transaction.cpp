#include "content/write_transaction.h"

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <utility>

#include "content/journal_decision.h"
#include "content/journal_recovery.h"
#include "content/set_aside.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"

using trellis::foundation::createDirectories;
using trellis::foundation::deleteFile;
using trellis::foundation::formatString;
using trellis::foundation::getFileIdentity;
using trellis::foundation::logErrnoError;
using trellis::foundation::logError;
using trellis::foundation::moveFile;
using trellis::foundation::moveFileIntoDirectory;
using trellis::foundation::parentDirectory;

namespace trellis::content {

namespace {

void (*commitObserver)(const std::string& databaseDirectory) = nullptr;

}  // namespace

void setCommitObserverForTesting(void (*observer)(const std::string& databaseDirectory)) {
  commitObserver = observer;
}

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
    journal_.recordCommit(changed_, [this](const std::string& id) {
      const auto noted = notedFacts_.find(id);
      return noted != notedFacts_.end() ? noted->second : readRowFacts(db_, id);
    });
  }
  db_.exec("COMMIT");
  committed_ = true;
  if (commitObserver != nullptr) commitObserver(databaseDirectory_);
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

std::vector<int> WriteTransaction::moveFiles(const std::vector<PlannedMove>& moves) {
  std::vector<int> results(moves.size(), 0);
  std::vector<FileChange> changes;
  std::vector<size_t> indexes;
  std::vector<RowFacts> facts;  // the rows of files not changed before
  std::vector<size_t> factIndex;
  changes.reserve(moves.size());
  std::set<std::string> firstInBatch;
  for (size_t i = 0; i < moves.size(); ++i) {
    FileChange change{FileChangeKind::Move, moves[i].fileId, moves[i].from, moves[i].to, {}};
    if (moves[i].identity) {
      change.identity = *moves[i].identity;
    } else if (!getFileIdentity(change.from, change.identity)) {
      results[i] = ENOENT;
      continue;
    }
    const bool first =
        changedSet_.count(change.fileId) == 0 && firstInBatch.insert(change.fileId).second;
    factIndex.push_back(first ? facts.size() : SIZE_MAX);
    if (first) facts.push_back(moves[i].newRow ? RowFacts() : readRowFacts(db_, change.fileId));
    changes.push_back(std::move(change));
    indexes.push_back(i);
  }
  if (changes.empty()) return results;
  std::vector<const RowFacts*> before(changes.size(), nullptr);
  for (size_t j = 0; j < changes.size(); ++j) {
    if (factIndex[j] != SIZE_MAX) before[j] = &facts[factIndex[j]];
  }
  journal_.recordChanges(changes, before);
  for (size_t j = 0; j < changes.size(); ++j) {
    if (before[j] != nullptr) {
      changedSet_.insert(changes[j].fileId);
      changed_.push_back(changes[j].fileId);
    }
  }
  std::set<std::string> directories;
  for (const FileChange& change : changes) {
    const std::string directory = parentDirectory(change.to);
    if (directories.insert(directory).second) createDirectories(directory);
  }
  for (size_t j = 0; j < changes.size(); ++j) {
    if (!moveFileIntoDirectory(changes[j].from, changes[j].to)) {
      results[indexes[j]] = errno != 0 ? errno : EIO;
      continue;
    }
    changes_.push_back(std::move(changes[j]));
  }
  return results;
}

bool WriteTransaction::moveBack(const std::string& fileId, const std::string& to) {
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
    if (change->kind != FileChangeKind::Move || change->fileId != fileId || change->to != to) {
      continue;
    }
    if (!::moveFile(change->to, change->from)) return false;
    // The journal still names the move; undoing it after a crash finds
    // nothing at `to` and leaves it.
    changes_.erase(std::next(change).base());
    return true;
  }
  errno = ENOENT;
  return false;
}

void WriteTransaction::noteRowFacts(const std::string& fileId, const RowFacts& facts) {
  notedFacts_[fileId] = facts;
}

void WriteTransaction::expectFiles(size_t files) {
  changes_.reserve(changes_.size() + files);
  changed_.reserve(changed_.size() + files);
  notedFacts_.reserve(notedFacts_.size() + files);
}

void WriteTransaction::beginPart() { db_.exec("SAVEPOINT part"); }

void WriteTransaction::endPart() { db_.exec("RELEASE part"); }

bool WriteTransaction::abandonPart() {
  return db_.tryExec("ROLLBACK TO part") && db_.tryExec("RELEASE part");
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
  const UndoOutcome outcome = content::undoFileChanges(changes_, barrier);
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

}  // namespace trellis::content
