#include "sync/sync_log.h"

void replaceSyncLog(Database& db, const std::string& databaseId, int64_t synctime) {
  Statement remove(db, "DELETE FROM synclog WHERE corbelanid = ?");
  remove.bind(1, databaseId);
  remove.run();
  Statement insert(db, "INSERT INTO synclog(corbelanid, synctime) VALUES(?, ?)");
  insert.bind(1, databaseId).bind(2, synctime);
  insert.run();
}
