// The sync log: table synclog of the content database, one row per peer
// database, holding the time of the last metadata answer merged from it.
// That time is the answering client's clock, and the next request to that
// database asks for the rows it changed since then. Its rows are read and
// written by content's row layer (content/sync_rows.h); what is here reads
// them on a connection of its own and bounds how many there are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "content/content_store.h"

// The most peer databases the sync log holds; a new one displaces the one
// merged longest ago (never one merged within kSyncLogKeepNs).
constexpr size_t kMaxSyncLogIds = 1024;
constexpr int64_t kSyncLogKeepNs = int64_t{3600} * 1'000'000'000;
// kMaxSyncLogIds, or what a test set (0 restores it).
size_t maxSyncLogIds();
void setMaxSyncLogIdsForTesting(size_t ids);

// The distinct database ids of the log, the one written longest ago first
// (lowest rowid). Empty when the log cannot be read (logged).
std::vector<std::string> syncLogIds(const ContentStore& store);

// ContentStore::lastSyncTime: the synctime of the last row for `databaseId`
// on a connection of its own; 0 when there is none or the log cannot be
// read (logged).
int64_t lastSyncTime(const ContentStore& store, const std::string& databaseId);
