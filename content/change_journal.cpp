// The change journal's writer: the lines of one transaction, appended and
// made durable as its changes are about to be made.
#include "content/change_journal.h"

#include <cerrno>

#include "content/paths.h"
#include "foundation/files.h"
#include "foundation/strings.h"

using trellis::foundation::FileHandle;
using trellis::foundation::FileStatus;
using trellis::foundation::formatString;
using trellis::foundation::getFileStatus;
using trellis::foundation::syncDirectory;
using trellis::foundation::truncateFile;

namespace trellis::content {

std::string changeJournalPath(const std::string& databaseDirectory) {
  return pathJoin(databaseDirectory, kChangeJournalName);
}

void prepareChangeJournal(const std::string& databaseDirectory) {
  const std::string path = changeJournalPath(databaseDirectory);
  FileStatus status;
  if (getFileStatus(path, status)) return;
  FileHandle file = FileHandle::openWrite(path, true, true, false, 0644);
  if (!file.isOpen() || !file.close()) return;
  syncDirectory(databaseDirectory);
}

ChangeJournal::ChangeJournal(std::string databaseDirectory)
    : directory_(std::move(databaseDirectory)), path_(changeJournalPath(directory_)) {}

void ChangeJournal::recordChange(const FileChange& change, const RowFacts* before) {
  // Only the first change of a transaction is synced on its own: the later
  // ones of an operation that journals change by change ride on the commit
  // mark's sync, as they always have.
  appendChanges({change}, {before}, !file_.isOpen());
}

void ChangeJournal::recordChanges(const std::vector<FileChange>& changes,
                                  const std::vector<const RowFacts*>& before) {
  appendChanges(changes, before, true);
}

void ChangeJournal::appendChanges(const std::vector<FileChange>& changes,
                                  const std::vector<const RowFacts*>& before, bool durable) {
  std::string lines;
  const bool opening = !file_.isOpen();
  if (opening) lines += journalBeginLine();
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i < before.size() && before[i] != nullptr) {
      lines += journalBeforeLine(changes[i].fileId, *before[i]);
    }
    lines += journalChangeLine(directory_, changes[i]);
  }
  bool created = false;
  if (opening) {
    // The file stays in place between transactions, cut back to what an
    // earlier recovery kept there (nothing, as a rule); only a new one needs
    // its directory entry made durable.
    FileStatus status;
    const bool existed = getFileStatus(path_, status) && status.isDirectory == 0;
    keptBytes_ = existed ? status.size : 0;
    created = !existed;
    file_ = FileHandle::openWrite(path_, true, false, true, 0644);
    if (!file_.isOpen()) {
      throw DatabaseError(formatString("cannot open the change journal %s", path_.c_str()));
    }
  }
  append(lines);
  if (durable) {
    // A change may only be made once its line survives a power loss, and so
    // does the journal's own entry in the directory.
    if (!file_.fsync() || (created && !syncDirectory(directory_))) {
      throw DatabaseError(formatString("cannot make the change journal %s durable", path_.c_str()));
    }
  }
}

void ChangeJournal::recordCommit(const std::vector<std::string>& ids,
                                 const std::function<RowFacts(const std::string& id)>& factsOf) {
  constexpr size_t kBufferBytes = 64 * 1024;
  std::string lines;
  for (const std::string& id : ids) {
    lines += journalAfterLine(id, factsOf(id));
    if (lines.size() >= kBufferBytes) {
      append(lines);
      lines.clear();
    }
  }
  lines += journalCommitLine();
  append(lines);
  if (!file_.fsync()) {
    throw DatabaseError(formatString("cannot make the change journal %s durable", path_.c_str()));
  }
}

bool ChangeJournal::recordRolledBack() {
  try {
    append(journalRolledBackLine());
    return true;
  } catch (const DatabaseError&) {
    return false;
  }
}

bool ChangeJournal::discard() {
  if (!file_.isOpen()) return true;
  file_.close();
  // Cut back, never removed: an empty journal holds nothing to recover, and
  // the next transaction finds its file (and its directory entry) in place.
  return truncateFile(path_, keptBytes_) || errno == ENOENT;
}

void ChangeJournal::append(const std::string& lines) {
  if (file_.write(lines.data(), static_cast<uint32_t>(lines.size())) !=
      static_cast<int32_t>(lines.size())) {
    throw DatabaseError(formatString("cannot write the change journal %s", path_.c_str()));
  }
}

}  // namespace trellis::content
