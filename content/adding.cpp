// ContentStore: adding the host's files to the content folder.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "content/content_store.h"
#include "content/copy_placement.h"
#include "content/file_names.h"
#include "content/file_rows.h"
#include "content/labels.h"
#include "content/paths.h"
#include "content/stored_values.h"
#include "content/sync_hooks.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"

using trellis::foundation::FileIdentity;
using trellis::foundation::FileStatus;
using trellis::foundation::formatString;
using trellis::foundation::getRegularFileStatus;
using trellis::foundation::logErrnoError;
using trellis::foundation::logError;

namespace trellis::content {

namespace {

// Files of one adding call placed together (chosen, journaled, moved).
constexpr size_t kAddingBatch = 1000;

// True when the path names the database or one of its companions (journal,
// set-aside copies): files directly in the database directory whose names
// begin with the database's. Adding one would move it out from under the
// store.
bool belongsToTheDatabase(const std::string& databaseDirectory, const std::string& sourcePath) {
  const size_t slash = sourcePath.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  if (!beginsWithDatabaseName(std::string_view(sourcePath).substr(nameStart))) return false;
  char* directory = ::realpath(databaseDirectory.c_str(), nullptr);
  char* source = ::realpath(sourcePath.c_str(), nullptr);
  const std::string relative =
      directory != nullptr && source != nullptr ? relativePath(directory, source) : std::string();
  std::free(directory);
  std::free(source);
  return beginsWithDatabaseName(relative) && relative.find('/') == std::string::npos;
}

// Only a regular file (not a link, directory or device) is taken in, and
// never one of the database's own files. One lstat, whose status and
// identity the move and the row use.
bool checkSource(const std::string& databaseDirectory, const std::string& sourcePath,
                 FileStatus& status, FileIdentity& identity) {
  if (!getRegularFileStatus(sourcePath, status, identity)) {
    logError(formatString("Cannot add %s: not a regular file", sourcePath.c_str()));
    return false;
  }
  if (belongsToTheDatabase(databaseDirectory, sourcePath)) {
    logError(formatString("Cannot add %s: it belongs to the content database", sourcePath.c_str()));
    return false;
  }
  return true;
}

}  // namespace

std::string ContentStore::addFile(const std::string& sourcePath, const std::string& name,
                                  const std::string& extension) {
  FileStatus status;
  FileIdentity identity;
  if (!checkSource(dbDir_, sourcePath, status, identity)) return std::string();
  std::vector<ContentFileInfo> added;
  const bool ok = runWrite("Adding a file", [&](Database& db, WriteTransaction& transaction) {
    const int64_t now = nowMilliseconds();
    int64_t overall = readOverallSize(db);
    added = addFilesToDb(transaction, now, {sourcePath}, {name}, {extension}, overall);
    if (!added.empty()) writeOverallSize(db, overall);
  });
  if (!ok || added.empty()) return std::string();
  syncHooks().notifyContentChanged();
  return added[0].id;
}

std::vector<ContentFileInfo> ContentStore::addFiles(const std::vector<std::string>& paths,
                                                    const std::vector<std::string>& names,
                                                    const std::vector<std::string>& extensions) {
  if (names.size() < paths.size() || extensions.size() < paths.size()) {
    logError(formatString("Adding files refused: %zu paths but %zu names and %zu extensions",
                          paths.size(), names.size(), extensions.size()));
    return {};
  }
  std::vector<ContentFileInfo> added;
  const bool ok = runWrite("Adding files", [&](Database& db, WriteTransaction& transaction) {
    // One localtime for the whole call, however long it runs: the files'
    // stamps run ahead of the clock when many are added within one second.
    const int64_t now = nowMilliseconds();
    int64_t overall = readOverallSize(db);
    added = addFilesToDb(transaction, now, paths, names, extensions, overall);
    writeOverallSize(db, overall);
  });
  if (!ok) return {};
  syncHooks().notifyContentChanged();
  return added;
}

std::vector<ContentFileInfo> ContentStore::addFilesToDb(WriteTransaction& transaction,
                                                        int64_t transactionNow,
                                                        const std::vector<std::string>& paths,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<std::string>& extensions,
                                                        int64_t& overallSize) {
  std::vector<ContentFileInfo> added;
  added.reserve(paths.size());
  transaction.expectFiles(paths.size());
  // In batches, so that what a batch holds on its way in stays small; each
  // batch's moves are journaled with one sync.
  for (size_t first = 0; first < paths.size(); first += kAddingBatch) {
    const size_t end = std::min(paths.size(), first + kAddingBatch);
    addBatchToDb(transaction, transactionNow, paths, names, extensions, first, end, overallSize,
                 added);
  }
  return added;
}

void ContentStore::addBatchToDb(WriteTransaction& transaction, int64_t transactionNow,
                                const std::vector<std::string>& paths,
                                const std::vector<std::string>& names,
                                const std::vector<std::string>& extensions, size_t first,
                                size_t end, int64_t& overallSize,
                                std::vector<ContentFileInfo>& added) {
  Database& db = transaction.database();
  // Each source as it was found: the rename keeps its size and time.
  std::vector<Placement> placements;
  std::vector<FileStatus> sources;
  std::vector<size_t> index;  // in the call, per placement
  placements.reserve(end - first);
  std::vector<std::string> ids = newFileIds(end - first);
  for (size_t i = first; i < end; ++i) {
    FileStatus status;
    FileIdentity identity;
    if (!checkSource(dbDir_, paths[i], status, identity)) continue;
    Placement p;
    p.fileId = std::move(ids[i - first]);
    p.source = paths[i];
    p.name = names[i];
    p.extension = extensions[i];
    p.folderLabel = kInboxLabel;
    p.identity = identity;
    p.newRow = true;
    placements.push_back(std::move(p));
    sources.push_back(status);
    index.push_back(i);
  }
  // Every copy onto its free name, the moves journaled with one sync.
  moveAllToFreeNames(transaction, placements);

  for (size_t j = 0; j < placements.size(); ++j) {
    const Placement& p = placements[j];
    if (p.error != 0) {
      errno = p.error;
      logErrnoError(p.source, "move into the content folder");
      continue;
    }
    const size_t i = index[j];
    const std::string rowExtension = extensions[i].empty() ? extensionOf(names[i]) : extensions[i];
    const std::string relative = relativePath(dbDir_, p.destination);
    const int64_t stamp = newFileStamp();
    const int64_t mtime = int64_t{sources[j].mtime} * 1000;
    insertFileRowWithLocalMtime(db,
                                {.id = p.fileId,
                                 .path = relative,
                                 .name = names[i],
                                 .extension = rowExtension,
                                 .size = sources[j].size,
                                 .state = FileState::Local,
                                 .ftime = stamp,
                                 .mtime = mtime,
                                 .globaltime = stamp,
                                 .localtime = rowLocaltime(transactionNow)},
                                mtime);
    transaction.noteRowFacts(p.fileId, {true, static_cast<int64_t>(FileState::Local), relative});
    overallSize = addToOverallSize(overallSize, sources[j].size);
    // The record as readFileInfo reads it back: what was just written.
    ContentFileInfo info;
    info.id = p.fileId;
    info.path = pathJoin(dbDir_, relative);
    info.name = names[i];
    info.extension = rowExtension;
    info.ftime = stamp;
    info.size = sources[j].size;
    added.push_back(std::move(info));
  }
}

}  // namespace trellis::content
