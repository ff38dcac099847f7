// The sync log: table synclog of the content database, one row per peer
// database, holding the time of the last metadata answer merged from it.
// That time is the answering client's clock, and the next request to that
// database asks for the rows it changed since then.
#pragma once

#include <cstdint>
#include <string>

#include "content/content_store.h"
#include "content/database.h"

// ContentStore::replaceSyncLog: leaves exactly one row for `databaseId`,
// holding `synctime`. Inside the caller's transaction; throws DatabaseError
// on failure.
void replaceSyncLog(Database& db, const std::string& databaseId, int64_t synctime);

// ContentStore::lastSyncTime: the synctime of the last row for `databaseId`
// on a connection of its own; 0 when there is none or the log cannot be
// read (logged).
int64_t lastSyncTime(const ContentStore& store, const std::string& databaseId);
