#include "sync/sync_log.h"

#include <atomic>

namespace {

std::atomic<size_t> maxIdsForTesting{0};

}  // namespace

size_t maxSyncLogIds() {
  const size_t ids = maxIdsForTesting.load();
  return ids != 0 ? ids : kMaxSyncLogIds;
}

void setMaxSyncLogIdsForTesting(size_t ids) { maxIdsForTesting = ids; }

void replaceSyncLog(Database& db, const std::string& databaseId, int64_t synctime) {
  Statement remove(db, "DELETE FROM synclog WHERE corbelanid = ?");
  remove.bind(1, databaseId);
  remove.run();
  Statement insert(db, "INSERT INTO synclog(corbelanid, synctime) VALUES(?, ?)");
  insert.bind(1, databaseId).bind(2, synctime);
  insert.run();
}

int64_t lastSyncTime(const ContentStore& store, const std::string& databaseId) {
  int64_t synctime = 0;
  store.runRead("Reading the sync log", [&](Database& db) {
    Statement select(db, "SELECT synctime FROM synclog WHERE corbelanid = ?");
    select.bind(1, databaseId);
    int64_t last = 0;
    while (select.step()) last = select.columnInt64(0);  // the last row counts
    synctime = last;
  });
  return synctime;
}

std::vector<std::string> syncLogIds(const ContentStore& store) {
  std::vector<std::string> ids;
  store.runRead("Reading the sync log", [&](Database& db) {
    Statement select(db, "SELECT corbelanid FROM synclog GROUP BY corbelanid ORDER BY MIN(rowid)");
    while (select.step()) ids.push_back(select.columnText(0));
  });
  return ids;
}

void removeFromSyncLog(Database& db, const std::string& databaseId) {
  Statement remove(db, "DELETE FROM synclog WHERE corbelanid = ?");
  remove.bind(1, databaseId);
  remove.run();
}
