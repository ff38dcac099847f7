// The sync log: table synclog of the content database, one row per peer
// database, holding the time of the last metadata answer merged from it.
#pragma once

#include <cstdint>
#include <string>

#include "content/database.h"

// ContentStore::replaceSyncLog: leaves exactly one row for `databaseId`,
// holding `synctime`. Inside the caller's transaction; throws DatabaseError
// on failure.
void replaceSyncLog(Database& db, const std::string& databaseId, int64_t synctime);
