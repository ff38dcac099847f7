/*
 * Names, makes and cleans up the hidden copies of files being deleted. The file id travels inside
 * the hidden name: setAsidePath puts it after a fixed prefix and recoverSetAsideCopies cuts it out
 * again to find the row, so both depend on the same prefix. Recovery lists the leftovers first,
 * opens the database only if some remain, and then decides each copy by itself.
 */
#include "content/set_aside.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "content/database.h"
#include "content/file_rows.h"
#include "content/paths.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"

using trellis::foundation::deleteFile;
using trellis::foundation::FileStatus;
using trellis::foundation::formatString;
using trellis::foundation::getFileStatus;
using trellis::foundation::logErrnoError;
using trellis::foundation::logError;
using trellis::foundation::logMessage;
using trellis::foundation::moveFile;

namespace trellis::content {

namespace {

// Shared by all threads and stays on until it is switched off again.
std::atomic<bool> failSetAside{false};

// Longest id that still leaves the hidden name well inside a file-name
// component; real ids are 32 characters.
constexpr size_t kMaxSetAsideIdBytes = 200;

// Follows the database's file name in a set-aside name, before the id.
constexpr std::string_view kSetAsideMarker = "-trash-";
// sizeof counts the closing NUL, hence the - 1: 8 bytes for ".trellis" and 7 for "-trash-" make
// 15, so ".trellis-trash-ab" yields the id "ab".
constexpr size_t kSetAsidePrefixBytes = sizeof(kDatabaseFileName) - 1 + kSetAsideMarker.size();

std::vector<std::string> leftoverNames(const std::string& directory) {
  // Names are copied out before anything is renamed or unlinked, so the directory does not change
  // while it is read. One that cannot be opened gives an empty list.
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (isSetAsideName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  return names;
}

}  // namespace

bool isSetAsideName(std::string_view name) {
  // The first test also guards the second: substr throws when its start lies past the end of a
  // shorter name.
  return beginsWithDatabaseName(name) &&
         name.substr(sizeof(kDatabaseFileName) - 1).starts_with(kSetAsideMarker);
}

std::string setAsidePath(const std::string& databaseDirectory, const std::string& fileId) {
  // The explicit length 3 keeps the NUL in the set of refused characters; without it the text
  // would end before the NUL.
  if (fileId.empty() || fileId.size() > kMaxSetAsideIdBytes ||
      fileId.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return std::string();
  }
  return pathJoin(databaseDirectory,
                  std::string(kDatabaseFileName).append(kSetAsideMarker).append(fileId));
}

bool setAsideFile(const std::string& path, const std::string& hiddenPath) {
  if (failSetAside.load(std::memory_order_acquire)) {
    errno = EACCES;
    return false;
  }
  return moveFile(path, hiddenPath);
}

void recoverSetAsideCopies(const std::string& databaseDirectory, const std::string& databasePath,
                           const std::set<std::string>& leaveAlone) {
  std::vector<std::string> names;
  for (std::string& name : leftoverNames(databaseDirectory)) {
    // Compared as text, so paths in leaveAlone must be spelled as pathJoin builds them from the
    // same directory.
    if (leaveAlone.count(pathJoin(databaseDirectory, name)) == 0) names.push_back(std::move(name));
  }
  if (names.empty()) return;
  FileStatus status;
  const bool haveDatabase = getFileStatus(databasePath, status) && status.isDirectory == 0;
  // One try covers the whole loop: a database error ends it, and the copies not yet reached stay
  // hidden.
  try {
    std::unique_ptr<Database> db;
    if (haveDatabase) db = std::make_unique<Database>(Database::open(databasePath));
    for (const std::string& name : names) {
      const std::string hidden = pathJoin(databaseDirectory, name);
      const std::string id = name.substr(kSetAsidePrefixBytes);
      std::string original;
      if (db && fileState(*db, id) == FileState::Local) {
        original = absolutePath(*db, databaseDirectory, id);
      }
      // Restoring needs a Local row, a stored path and nothing found there; in all other cases the
      // hidden copy is unlinked.
      if (!original.empty() && !getFileStatus(original, status)) {
        // Rolled back: the row still names the copy. A failed rename keeps
        // the copy hidden for the next run rather than losing it.
        if (moveFile(hidden, original)) {
          logMessage(formatString("Restored %s", original.c_str()));
        } else {
          logErrnoError(hidden, formatString("move back to %s", original.c_str()));
        }
      } else if (!deleteFile(hidden) && errno != ENOENT) {
        // A hidden copy that is already gone (ENOENT) counts as deleted and is not logged.
        logErrnoError(hidden, "unlink");
      }
    }
  } catch (const std::exception& e) {
    logError(formatString("Set-aside copies kept in %s: %s", databaseDirectory.c_str(), e.what()));
  }
}

void setSetAsideFailureForTesting(bool fail) {
  failSetAside.store(fail, std::memory_order_release);
}

}  // namespace trellis::content
