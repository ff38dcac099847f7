// Noticing changes made to the content folder behind the library's back: a
// copy edited or replaced (new modification time), a copy deleted, or the
// copy of an Unloaded file put back at its path. Every change found is
// stamped, so it reaches the peers at the next metadata exchange.
#include "content/external_changes.h"

#include <string>
#include <vector>

#include "content/content_store.h"
#include "content/file_rows.h"
#include "content/stored_values.h"
#include "content/sync_hooks.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"

using trellis::foundation::FileStatus;
using trellis::foundation::formatString;
using trellis::foundation::getFileStatus;
using trellis::foundation::isRegularFile;
using trellis::foundation::logMessage;

namespace trellis::content {

namespace {

// True when a row other than `id` holds `path` in state Local: the file lying
// there is that row's copy.
bool localRowHolds(Database& db, const std::string& databaseDirectory, const std::string& path,
                   const std::string& id) {
  for (const std::string& other : fileIdsForPath(db, databaseDirectory, path)) {
    if (other != id && fileState(db, other) == FileState::Local) return true;
  }
  return false;
}

// The row that a path given by the host stands for: the Local row holding
// it, otherwise the first Unloaded one; "" when neither holds it.
std::string rowForPath(Database& db, const std::string& databaseDirectory,
                       const std::string& path) {
  std::string unloaded;
  for (const std::string& id : fileIdsForPath(db, databaseDirectory, path)) {
    const FileState state = fileState(db, id);
    if (state == FileState::Local) return id;
    if (state == FileState::Unloaded && unloaded.empty()) unloaded = id;
  }
  return unloaded;
}

}  // namespace

bool checkFileModified(WriteTransaction& transaction, const std::string& id) {
  Database& db = transaction.database();
  const std::string& dbDir = transaction.databaseDirectory();
  const FileState state = fileState(db, id);
  // A Local file has a copy to compare and an Unloaded one a path where its
  // copy may reappear. Any other row has no copy here; a Pending row's path
  // may even hold another file's copy.
  if (state != FileState::Local && state != FileState::Unloaded) return false;

  const std::string path = absolutePath(db, dbDir, id);
  // Only a regular file counts as a copy: a directory, a link or a device at
  // the path is no content of this row.
  FileStatus status;
  const bool present = !path.empty() && isRegularFile(path) && getFileStatus(path, status);
  const int64_t now = nowMilliseconds();

  if (!present) {
    if (state != FileState::Local) return false;  // nothing to lose
    touchFile(db, id, now);
    const int64_t size = fileSize(db, id);
    if (size > 0) writeOverallSize(db, subtractFromOverallSize(readOverallSize(db), size));
    markUnloaded(db, id);
    return true;
  }

  // A file lying at an Unloaded row's path that is a Local row's copy is not
  // this row's content: adopting it would leave two Local rows on one copy.
  if (state == FileState::Unloaded && localRowHolds(db, dbDir, path, id)) return false;
  const int64_t recorded = fileLocalmtime(db, id);
  const int64_t current = int64_t{status.mtime} * 1000;
  if (state == FileState::Local && recorded == current) return false;

  logMessage(formatString("Modified: %s %llu != %llu", path.c_str(),
                          static_cast<unsigned long long>(current),
                          static_cast<unsigned long long>(recorded)));
  touchFile(db, id, now);
  int64_t overall = readOverallSize(db);
  if (state == FileState::Local) overall = subtractFromOverallSize(overall, fileSize(db, id));
  overall = addToOverallSize(overall, status.size);
  writeOverallSize(db, overall);
  setLocalMtime(db, id, path);
  Statement update(db, "UPDATE files SET mtime = ?, size = ?, hash = ?, state = 1 WHERE id = ?");
  update.bind(1, current).bind(2, status.size).bind(3, int64_t{0}).bind(4, id).run();
  return true;
}

bool ContentStore::checkIfExternallyModified(const std::vector<std::string>& paths) const {
  bool changed = false;
  const bool done =
      runWrite("Checking for external changes", [&](Database& db, WriteTransaction& transaction) {
        std::vector<std::string> ids;
        if (paths.empty()) {
          Statement select(db, "SELECT id FROM files WHERE state IN (1,3)");
          while (select.step()) ids.push_back(select.columnText(0));
        } else {
          // Paths of other files, of rows in other states and paths outside
          // the content folder are passed over.
          for (const std::string& path : paths) {
            std::string id = rowForPath(db, dbDir_, path);
            if (!id.empty()) ids.push_back(std::move(id));
          }
        }
        for (const std::string& id : ids) changed = checkFileModified(transaction, id) || changed;
      });
  if (!done) return false;
  if (changed) syncHooks().notifyContentChanged();
  return changed;
}

}  // namespace trellis::content
