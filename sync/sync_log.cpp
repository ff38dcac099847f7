#include "sync/sync_log.h"

#include <atomic>

#include "content/sync_rows.h"

namespace {

std::atomic<size_t> maxIdsForTesting{0};

}  // namespace

size_t maxSyncLogIds() {
  const size_t ids = maxIdsForTesting.load();
  return ids != 0 ? ids : kMaxSyncLogIds;
}

void setMaxSyncLogIdsForTesting(size_t ids) { maxIdsForTesting = ids; }

int64_t lastSyncTime(const ContentStore& store, const std::string& databaseId) {
  int64_t synctime = 0;
  store.runRead("Reading the sync log",
                [&](Database& db) { synctime = readSyncTime(db, databaseId); });
  return synctime;
}

std::vector<std::string> syncLogIds(const ContentStore& store) {
  std::vector<std::string> ids;
  store.runRead("Reading the sync log", [&](Database& db) { ids = readSyncLogIds(db); });
  return ids;
}
