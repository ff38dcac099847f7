// Shrinking and unshrinking local storage: expiry by age, unloading above the
// quota, the purge of old tombstones, and wanting small files again.
//
// These operations change storage states only: they stamp no row and send no
// change notification. A Local file's copy is set aside inside the
// transaction (WriteTransaction::setAsideCopy) and unlinked after COMMIT; a
// copy that cannot be set aside keeps its row exactly as it was, so no file is
// left on disk without a row that owns it and no unload is undone by the next
// external-change check.
#include "content/shrinking.h"

#include <sqlite3.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "content/content_store.h"
#include "content/file_rows.h"
#include "content/stored_values.h"
#include "content/sync_hooks.h"
#include "foundation/clock.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"

using trellis::foundation::currentUnixTime;
using trellis::foundation::FileStatus;
using trellis::foundation::formatString;
using trellis::foundation::getFileStatus;
using trellis::foundation::logErrnoError;
using trellis::foundation::logError;
using trellis::foundation::logMessage;

namespace trellis::content {

namespace {

// The states whose sizes make up the overall size.
bool isCounted(FileState state) { return state == FileState::Local || state == FileState::Pending; }

void purgeExpired(Database& db) {
  Statement purge(db, "DELETE FROM files WHERE state = 0 AND globaltime < ?");
  purge.bind(1, expiredPurgeCutoff(int64_t{currentUnixTime()})).run();
  Statement(db, "DELETE FROM filelabels WHERE id NOT IN (SELECT files.id FROM files);").run();
}

// Expired and Unloaded files below the limit become Pending (and count
// again), the other Expired files Unloaded. Always true: it may have changed
// something.
bool unshrinkInDb(Database& db, int64_t limit) {
  int64_t overall = readOverallSize(db);
  Statement sizes(db, "SELECT size FROM files WHERE state IN (0,3) AND size < ?");
  sizes.bind(1, limit);
  while (sizes.step()) overall = addToOverallSize(overall, sizes.columnInt64(0));

  Statement wanted(db, "UPDATE files SET state = 2 WHERE state IN (0,3) AND size < ?");
  wanted.bind(1, limit).run();
  Statement(db, "UPDATE files SET state = 3 WHERE state = 0").run();
  writeOverallSize(db, overall);
  return true;
}

}  // namespace

int64_t sizeShrinkTarget(int64_t maxOverallSize) {
  // maxOverallSize * 9 / 10 without forming the product, which overflows for
  // large maxima; both parts truncate toward zero with the same sign.
  const int64_t ninetyPercent = maxOverallSize / 10 * 9 + maxOverallSize % 10 * 9 / 10;
  const int64_t lessFixed = maxOverallSize < kMinInt64 + kMaxSizeReductionBytes
                                ? kMinInt64
                                : maxOverallSize - kMaxSizeReductionBytes;
  return ninetyPercent > lessFixed ? ninetyPercent : lessFixed;
}

std::optional<int64_t> ageCutoff(int64_t nowMs, int64_t ageSeconds) {
  if (ageSeconds < 0 || ageSeconds > kMaxInt64 / 1000) return std::nullopt;
  const int64_t ageMs = ageSeconds * 1000;
  if (ageMs > nowMs) return std::nullopt;
  return nowMs - ageMs;
}

int64_t expiredPurgeCutoff(int64_t nowSeconds) {
  return (nowSeconds - kExpiredRetentionSeconds) * 1000;
}

// --- Operations that open their own connection

bool ContentStore::shrink() {
  bool changed = false;
  const bool done = runWrite("Shrinking storage", [&](Database& db, WriteTransaction& transaction) {
    changed = shrinkAll(db, transaction);
    purgeExpired(db);
  });
  if (!done) return false;
  if (changed) syncHooks().requeryConnections();
  return changed;
}

bool ContentStore::unshrink() {
  bool changed = false;
  const bool done =
      runWrite("Unshrinking storage", [&](Database& db, WriteTransaction& transaction) {
        changed = unshrinkInDb(db, autoDownloadSizeLimit());
        changed = shrinkAll(db, transaction) || changed;
      });
  if (!done) return false;
  if (changed) syncHooks().requeryConnections();
  return changed;
}

bool ContentStore::shrinkLabel(const std::string& label) {
  const bool done = runWrite("Expiring a label", [&](Database& db, WriteTransaction& transaction) {
    expireLabelBefore(db, transaction, label, nowMilliseconds());
  });
  if (!done) return false;
  vacuum();
  return true;
}

bool ContentStore::forceUnload(const std::vector<std::string>& ids) {
  return runWrite("Unloading files", [&](Database& db, WriteTransaction& transaction) {
    int64_t overall = readOverallSize(db);
    for (const std::string& id : ids) {
      // Expired and Unloaded files, and ids without a row (read as Expired),
      // are left alone.
      const FileState state = fileState(db, id);
      if (!isCounted(state)) continue;
      if (!releaseCopy(db, transaction, id, state)) continue;
      overall = subtractFromOverallSize(overall, fileSize(db, id));
      markUnloaded(db, id);
    }
    writeOverallSize(db, overall);
  });
}

void ContentStore::vacuum() const {
  runRead("Compacting the content database", [](Database& db) {
    // VACUUM rebuilds the file and cannot run inside a transaction.
    const int rc = sqlite3_exec(db.handle(), "VACUUM;", nullptr, nullptr, nullptr);
    logMessage(formatString("Vacuum: %i", rc));
    if (rc != SQLITE_OK) logError(formatString("VACUUM failed: %s", db.errorMessage().c_str()));
  });
}

// --- Operations inside the caller's transaction

bool ContentStore::shrinkAll(Database& db, WriteTransaction& transaction) const {
  const int64_t now = nowMilliseconds();
  bool changed = false;
  // An age label without an age has no rule.
  const size_t rules = std::min(ageShrinkLabels().size(), ageShrinkSeconds().size());
  for (size_t i = 0; i < rules; ++i) {
    const std::optional<int64_t> cutoff = ageCutoff(now, ageShrinkSeconds()[i]);
    if (!cutoff) continue;
    changed = expireLabelBefore(db, transaction, ageShrinkLabels()[i], *cutoff) || changed;
  }

  if (readOverallSize(db) <= maxOverallSize()) return changed;
  const int64_t target = sizeShrinkTarget(maxOverallSize());
  for (const std::string& label : sizeShrinkLabels()) {
    changed = shrinkLabelToSize(db, transaction, label, target) || changed;
  }
  return changed;
}

bool ContentStore::expireLabelBefore(Database& db, WriteTransaction& transaction,
                                     const std::string& label, int64_t cutoff) const {
  std::set<std::string> ids;
  if (!label.empty()) {
    Statement select(db,
                     "SELECT files.id FROM files, filelabels WHERE files.id = filelabels.id AND "
                     "files.globaltime < ? AND files.state IN (1,2,3) AND filelabels.label = ?");
    select.bind(1, cutoff).bind(2, label);
    while (select.step()) ids.insert(select.columnText(0));
  } else {
    Statement select(db, "SELECT id FROM files WHERE state IN (1,2,3) AND globaltime < ? ");
    select.bind(1, cutoff);
    while (select.step()) ids.insert(select.columnText(0));
  }

  int64_t overall = readOverallSize(db);
  bool expired = false;
  for (const std::string& id : ids) {
    const int64_t size = fileSize(db, id);
    const FileState state = fileState(db, id);
    if (!releaseCopy(db, transaction, id, state)) continue;
    if (isCounted(state)) overall = subtractFromOverallSize(overall, size);
    Statement update(db, "UPDATE files SET path = ?, state = 0 WHERE id = ?");
    update.bind(1, std::string()).bind(2, id).run();
    expired = true;
  }
  writeOverallSize(db, overall);
  return expired;
}

bool ContentStore::shrinkLabelToSize(Database& db, WriteTransaction& transaction,
                                     const std::string& label, int64_t target) const {
  // The candidates, oldest first, read completely before any row changes.
  std::vector<std::pair<std::string, int64_t>> candidates;
  if (!label.empty()) {
    Statement select(db,
                     "SELECT files.id, files.size FROM files, filelabels WHERE files.id = "
                     "filelabels.id AND files.state IN (1,2) AND filelabels.label = ? ORDER BY "
                     "files.ftime ASC");
    select.bind(1, label);
    while (select.step()) candidates.emplace_back(select.columnText(0), select.columnInt64(1));
  } else {
    Statement select(db, "SELECT id, size FROM files WHERE state IN (1,2) ORDER BY ftime ASC");
    while (select.step()) candidates.emplace_back(select.columnText(0), select.columnInt64(1));
  }

  // The size is tested after each unload, so the file that reaches the target
  // is unloaded too, and a label with a Local or Pending file always loses at
  // least one. A file whose copy cannot be set aside stays and counts for
  // nothing; the next candidate is tried in its place.
  int64_t overall = readOverallSize(db);
  std::set<std::string> seen;
  bool unloaded = false;
  for (const auto& [id, size] : candidates) {
    if (!seen.insert(id).second) continue;
    if (!releaseCopy(db, transaction, id, fileState(db, id))) continue;
    overall = subtractFromOverallSize(overall, size);
    markUnloaded(db, id);
    unloaded = true;
    if (overall <= target) break;
  }
  writeOverallSize(db, overall);
  return unloaded;
}

bool ContentStore::releaseCopy(Database& db, WriteTransaction& transaction, const std::string& id,
                               FileState state) const {
  if (state != FileState::Local) return true;  // only a Local file has a copy of its own
  const std::string path = absolutePath(db, dbDir_, id);
  if (path.empty()) return true;
  FileStatus status;
  if (!getFileStatus(path, status)) {
    if (errno == ENOENT || errno == ENOTDIR) return true;  // already gone
    logErrnoError(path, "look at the copy to delete");
    return false;
  }
  // A directory standing where the copy was is not the copy: it is neither
  // moved nor removed.
  if (status.isDirectory == 1) return true;
  // A copy changed on disk since the library last recorded it holds an edit
  // that no device has seen: deleting it would lose the edit for good. It
  // stays until a change check has recorded the edit.
  if (int64_t{status.mtime} * 1000 != fileLocalmtime(db, id)) {
    logError(formatString("Not deleting %s: it changed on disk since it was last recorded",
                          path.c_str()));
    return false;
  }
  return transaction.setAsideCopy(id, path);
}

}  // namespace trellis::content
