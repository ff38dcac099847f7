// The Pending files, the content-store side of downloading: which of them
// this client asks its peers about, which of a peer's questions it can
// answer, and the rows the scheduler reads before it requests a file.
// Operations of the store that build or read wire messages, so they live
// with the sync engine; SyncService's handlers are in
// download_scheduling.cpp.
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

// Where a file-existence request continues: after the last file the one
// before it listed, in the order requests list files (newest ftime first,
// ties by id).
struct PendingCursor {
  int64_t ftime = 0;
  std::string id;
  bool operator==(const PendingCursor&) const = default;
};

// The most a file-existence request lists, serialised: a peer parses no
// more than 64 MiB, and a store with millions of Pending files is asked
// about one part at a time.
constexpr size_t kFileExistanceRequestBytes = size_t{8} << 20;

struct FileExistanceRequest {
  std::unique_ptr<trellisproto::proto::RequestFileExistanceMessage> message;
  // Where the next request continues; none when this one reached the last
  // Pending file it could list (the next starts at the newest again).
  std::optional<PendingCursor> next;
  // The Pending rows read for it, listed or left out by the limit.
  int64_t scanned = 0;
};

// ContentStore::buildFileExistanceRequest: the Pending files to ask a peer
// about, each with the mtime wanted, newest ftime first (ties by id), read
// with one statement. An ordinary request leaves out those at or above
// `limit` that are not in `forcedSet`; a forced one lists those without
// the label "Folder/Trash", all forced. It starts after `after` (at the
// newest without one), wraps round to the newest when it reaches the end,
// and stops at kFileExistanceRequestBytes or where it began. Empty when the
// store cannot be read.
FileExistanceRequest buildFileExistanceRequest(const ContentStore& store, int64_t limit,
                                               bool forced,
                                               const std::unordered_set<std::string>& forcedSet,
                                               const std::optional<PendingCursor>& after);

// The number of Pending files; 0 when the store cannot be read.
int64_t countPendingFiles(const ContentStore& store);

// Test seam: the bound of a file-existence request; 0 restores it.
void setFileExistanceRequestBytesForTesting(size_t bytes);

// ContentStore::buildFileExistanceReply: of the requested files, in request
// order, those held Local here with exactly the mtime asked for and either
// forced or below `limit`. Empty when the store cannot be read.
std::unique_ptr<trellisproto::proto::FileExistanceMessage> buildFileExistanceReply(
    const ContentStore& store, const trellisproto::proto::RequestFileExistanceMessage& request,
    int64_t limit);

// ContentStore::pendingIdsExceptTrash: selectPendingIds (content/sync_rows.h)
// without the trash; empty when the store cannot be read.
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
