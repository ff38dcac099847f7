// Renaming and redating files: two edits of a file's metadata that the host
// offers its user. Both give the changed rows a new version stamp, so the edit
// wins over older versions on the other devices.
#include <string>
#include <unordered_set>
#include <vector>

#include "content/content_store.h"
#include "content/database.h"
#include "content/sync_hooks.h"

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
