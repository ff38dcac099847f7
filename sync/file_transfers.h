// Serving and completing file transfers, the content-store side: the copy a
// source streams for a request, and putting a received file into its
// folder. The handlers that use them are Uploads' (uploads.h) and the
// DownloadScheduler's (download_scheduler.h).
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

namespace trellis::sync {

// ContentStore::pathForTransfer: the absolute path of the copy to send for a
// request of version `mtime`, or "" when there is none to send: the file is
// not Local here, is Local in another version, or its copy was changed or
// removed on disk since it was recorded. That last change is recorded in the
// row (new version, or Unloaded) and told to the peers after COMMIT. "" also
// when the store cannot be read or written (logged).
std::string pathForTransfer(const content::ContentStore& store, const std::string& id,
                            int64_t mtime);

// What became of a received file.
enum class DownloadOutcome {
  Placed,     // the row is Local at its new path in its folder's directory
  NotWanted,  // the row is gone or no longer Pending: the file was deleted
  Refused,    // another version than the row's, or not the row's size: deleted
  Failed,     // it could not be placed (logged): deleted, the row still Pending
};

// A file received for a Pending row, waiting at `tempPath` to be placed.
struct ReceivedFile {
  std::string id;
  std::string tempPath;
  int64_t requestedMtime = 0;  // the version it was requested in
};

// What became of one received file of a group.
struct PlacedFile {
  DownloadOutcome outcome = DownloadOutcome::Failed;
};

// ContentStore::completeDownload for a group of received files, in one
// transaction: each file whose row is Pending and whose version and size are
// the row's moves onto a free name in the directory of its current folder
// (never replacing anything there, and never onto a name an earlier file of
// the group took), and its row becomes Local at that path with the copy's
// time as localmtime; stamps and the overall size stay. A second file for
// the same row in the group finds the row taken (NotWanted). The moves are
// journaled with one sync before the first is made; each destination
// directory is synced once, before COMMIT. A file whose move, directory sync
// or row update fails is put back and fails alone (one Error line), the
// group goes on; when the transaction itself fails every file fails. In
// every outcome but Placed the file at its `tempPath` is deleted. The
// results are in the order of `files`.
std::vector<PlacedFile> completeDownloads(const content::ContentStore& store,
                                          const std::vector<ReceivedFile>& files);

// completeDownload of one file: a group of one.
DownloadOutcome completeDownload(const content::ContentStore& store, const std::string& id,
                                 const std::string& tempPath, int64_t requestedMtime);

// The hook trellis_configure calls with the paths at which its recovery put
// files back. A received file whose placing did not commit goes back to its
// temporary name in the incoming directory, where nothing owns it any more:
// its receipt ended with the process. Every such path (a temporary file's
// name directly in the network service's incoming directory) is deleted;
// the others (a host's source file, say) are left alone. The download is
// requested again like any Pending file's.
void removeReceivedFilesPutBack(const std::vector<std::string>& paths);

}  // namespace trellis::sync
