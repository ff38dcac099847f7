// Renaming and redating files: two edits of a file's metadata that the host
// offers its user. Both give the changed rows a new version stamp, so the edit
// wins over older versions on the other devices.
#include <string>
#include <unordered_set>
#include <vector>

#include "content/content_store.h"
#include "content/copy_placement.h"
#include "content/database.h"
#include "content/file_rows.h"
#include "content/paths.h"
#include "content/stored_values.h"
#include "content/sync_hooks.h"
#include "foundation/log.h"

using trellis::foundation::logErrnoError;

namespace trellis::content {

bool ContentStore::renameFile(const std::string& id, const std::string& newName,
                              const std::string& newExtension) {
  const bool done = runWrite("Renaming a file", [&](Database& db, WriteTransaction& transaction) {
    // Only a Local file owns the copy at its stored path: a Pending file's
    // old path may hold another file's copy by now.
    if (fileState(db, id) != FileState::Local) return;
    const std::string oldPath = absolutePath(db, dbDir_, id);
    if (oldPath.empty()) return;
    // The copy stays in the directory of the file's folder; its own row
    // holds the old path, so the same name gives the numbered form.
    const std::string newPath =
        moveToFreeName(transaction, id, oldPath, newName, newExtension, currentFolderLabel(db, id));
    if (newPath.empty()) {
      logErrnoError(oldPath, "rename");
      return;
    }
    setLocalMtimeAfterMove(db, id, newPath);
    touchFile(db, id, nowMilliseconds());
    Statement update(db, "UPDATE files SET path = ?, name = ? WHERE id = ?");
    update.bind(1, relativePath(dbDir_, newPath)).bind(2, newName).bind(3, id).run();
  });
  if (done) syncHooks().notifyContentChanged();
  return done;
}

bool ContentStore::redateFiles(const std::vector<std::string>& ids, int64_t ftime) {
  const bool done = runWrite("Redating files", [&](Database& db, WriteTransaction&) {
    // One now for the whole call, and one stamp per file even when the host
    // lists a file twice.
    const int64_t now = nowMilliseconds();
    std::unordered_set<std::string> seen;
    for (const std::string& id : ids) {
      if (!seen.insert(id).second) continue;
      touchFile(db, id, now);
      Statement update(db, "UPDATE files SET ftime = ? WHERE id = ?");
      update.bind(1, ftime).bind(2, id).run();
    }
  });
  if (done) syncHooks().notifyContentChanged();
  return done;
}

}  // namespace trellis::content
