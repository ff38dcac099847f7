// Serving and completing file transfers, the content-store side: the copy a
// source streams for a request, and putting a received file into its
// folder. SyncService's handlers are in file_transfers.cpp.
//
// A received file is moved (renamed) into the content folder, never copied:
// the incoming directory has to lie on the content folder's file system.
//
// Host threads only, like every content call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/content_store.h"

// ContentStore::pathForTransfer: the absolute path of the copy to send for a
// request of version `mtime`, or "" when there is none to send: the file is
// not Local here, is Local in another version, or its copy was changed or
// removed on disk since it was recorded. That last change is recorded in the
// row (new version, or Unloaded) and told to the peers after COMMIT. "" also
// when the store cannot be read or written (logged).
std::string pathForTransfer(const ContentStore& store, const std::string& id, int64_t mtime);

// What became of a received file.
enum class DownloadOutcome {
  Placed,     // the row is Local at its new path in its folder's directory
  NotWanted,  // the row is gone or no longer Pending: the file was deleted
  Refused,    // another version than the row's, or not the row's size: deleted
  Failed,     // it could not be placed (logged): deleted, the row still Pending
};

// ContentStore::completeDownload: places the file received at `tempPath` for
// the Pending row `id`, which was requested in version `requestedMtime`, in
// one transaction: it moves onto a free name in the directory of the file's
// current folder (never replacing anything there), and the row becomes Local
// at that path with the copy's time as localmtime; stamps and the overall
// size stay. The directory's new entry is made durable (fsync) before
// COMMIT; when it cannot be, the download fails. In every outcome but Placed the file at `tempPath`
// is deleted. When given, `rowSize` is set to the row's size (0 without a
// row) as the transaction found it first, if it got that far.
DownloadOutcome completeDownload(const ContentStore& store, const std::string& id,
                                 const std::string& tempPath, int64_t requestedMtime,
                                 std::optional<int64_t>* rowSize = nullptr);

// The hook trellis_configure calls with the paths at which its recovery put
// files back. A received file whose placing did not commit goes back to its
// temporary name in the incoming directory, where nothing owns it any more:
// its receipt ended with the process. Every such path (a temporary file's
// name directly in the network service's incoming directory) is deleted;
// the others (a host's source file, say) are left alone. The download is
// requested again like any Pending file's.
void removeReceivedFilesPutBack(const std::vector<std::string>& paths);
