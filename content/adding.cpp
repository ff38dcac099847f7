// ContentStore: adding the host's files to the content folder.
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

namespace {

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
// never one of the database's own files.
bool checkSource(const std::string& databaseDirectory, const std::string& sourcePath) {
  if (!isRegularFile(sourcePath)) {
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
  if (!checkSource(dbDir_, sourcePath)) return std::string();
  std::string id;
  const bool ok = runWrite("Adding a file", [&](Database& db, WriteTransaction& transaction) {
    const int64_t now = nowMilliseconds();
    int64_t overall = readOverallSize(db);
    id = addFileToDb(transaction, now, sourcePath, name, extension, overall);
    if (!id.empty()) writeOverallSize(db, overall);
  });
  if (!ok) return std::string();
  if (!id.empty()) syncHooks().notifyContentChanged();
  return id;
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
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string id =
          addFileToDb(transaction, now, paths[i], names[i], extensions[i], overall);
      if (!id.empty()) added.push_back(readFileInfo(db, dbDir_, id));
    }
    writeOverallSize(db, overall);
  });
  if (!ok) return {};
  syncHooks().notifyContentChanged();
  return added;
}

std::string ContentStore::addFileToDb(WriteTransaction& transaction, int64_t transactionNow,
                                      const std::string& sourcePath, const std::string& name,
                                      const std::string& extension, int64_t& overallSize) {
  if (!checkSource(dbDir_, sourcePath)) return std::string();
  Database& db = transaction.database();
  const std::string id = newFileId();
  const std::string destination =
      moveToFreeName(transaction, id, sourcePath, name, extension, kInboxLabel);
  if (destination.empty()) {
    logErrnoError(sourcePath, "move into the content folder");
    return std::string();
  }
  const std::string rowExtension = extension.empty() ? extensionOf(name) : extension;
  const int64_t size = insertLocalFileRow(db, dbDir_, id, destination, name, rowExtension,
                                          newFileStamp(), transactionNow);
  overallSize = addToOverallSize(overallSize, size);
  return id;
}
