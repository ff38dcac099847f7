// Download scheduling, the content-store side: which Pending files this
// client asks its peers about, which of a peer's questions it can answer,
// and the rows the scheduler reads before it requests a file. Operations of
// the store that build or read wire messages, so they live with the sync
// engine; SyncService's handlers are in download_scheduling.cpp.
//
// Each operation without a connection argument opens its own (creating a
// missing database) and reads without a transaction; a read that fails is
// logged and gives the stated failure result.
//
// Host threads only, like every content call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "content/content_store.h"
#include "content/database.h"

namespace trellisproto::proto {
class FileExistanceMessage;
class RequestFileExistanceMessage;
}  // namespace trellisproto::proto

// ContentStore::buildFileExistanceRequest: the Pending files to ask a peer
// about, each with the mtime wanted. An ordinary request lists every Pending
// file, newest ftime first, leaving out those at or above `limit` that are
// not in `forcedSet`; a forced one lists those without the label
// "Folder/Trash", all forced. Empty when the store cannot be read.
std::unique_ptr<trellisproto::proto::RequestFileExistanceMessage> buildFileExistanceRequest(
    const ContentStore& store, int64_t limit, bool forced,
    const std::unordered_set<std::string>& forcedSet);

// ContentStore::buildFileExistanceReply: of the requested files, in request
// order, those held Local here with exactly the mtime asked for and either
// forced or below `limit`. Empty when the store cannot be read.
std::unique_ptr<trellisproto::proto::FileExistanceMessage> buildFileExistanceReply(
    const ContentStore& store, const trellisproto::proto::RequestFileExistanceMessage& request,
    int64_t limit);

// ContentStore::selectPendingIds: the Pending files, newest ftime first; with
// exceptTrash those that do not carry exactly "Folder/Trash", in database
// order. Throws DatabaseError.
std::vector<std::string> selectPendingIds(Database& db, bool exceptTrash);
// ContentStore::pendingIdsExceptTrash; empty when the store cannot be read.
std::vector<std::string> pendingIdsExceptTrash(const ContentStore& store);

// ContentStore::filterPendingIds: the offered ids whose rows are Pending
// here, in offer order; empty when the store cannot be read.
std::vector<std::string> filterPendingIds(const ContentStore& store,
                                          const trellisproto::proto::FileExistanceMessage& offer);

// ContentStore::getFileSize: 0 when there is no row or it cannot be read.
int64_t getFileSize(const ContentStore& store, const std::string& id);

// The version of a Pending file that the scheduler requests, read on one
// connection.
struct PendingVersion {
  int64_t mtime = 0;
  int64_t size = 0;
};
// Sets `version` to the file's when it is Pending, to nullopt when it is
// not (or unknown). False when the row cannot be read (logged).
bool readPendingVersion(const ContentStore& store, const std::string& id,
                        std::optional<PendingVersion>& version);
