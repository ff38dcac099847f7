// Serving and completing file transfers: the source answers a file request
// (2000) with a send order (2001) for the network layer, and the receiver
// puts the file of a receipt report (2001) into its folder.
#include "sync/file_transfers.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "content/copy_placement.h"
#include "content/external_changes.h"
#include "content/file_rows.h"
#include "content/paths.h"
#include "content/sync_hooks.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "net/transport/temp_files.h"
#include "sync/download_scheduling.h"
#include "sync/sync_network.h"
#include "sync/sync_service.h"
#include "trellisproto/message_type.h"
#include "trellisproto/proto/file_transfer_message.pb.h"
#include "trellisproto/proto/request_file_transfer_message.pb.h"

using trellisnet::ClientId;
using trellisnet::OutgoingMessage;
using trellisproto::proto::FileTransferMessage;
using trellisproto::proto::RequestFileTransferMessage;

// --- The content-store side

std::string pathForTransfer(const ContentStore& store, const std::string& id, int64_t mtime) {
  std::string path;
  bool recordedChange = false;
  const bool done =
      store.runWrite("Serving a file", [&](Database& db, WriteTransaction& transaction) {
        if (fileState(db, id) != FileState::Local || fileMtime(db, id) != mtime) return;
        if (checkFileModified(transaction, id)) {
          recordedChange = true;  // the copy no longer is the version asked for
          return;
        }
        path = absolutePath(db, store.dbDir(), id);
      });
  if (!done) return std::string();
  // As after every writing operation: the requester hears of the new
  // version instead of asking for the old one again.
  if (recordedChange) syncHooks().notifyContentChanged();
  return path;
}

namespace {

// The row a received file is placed for.
struct DownloadRow {
  std::string name;
  std::string extension;
  FileState state = FileState::Expired;
};

bool readDownloadRow(Database& db, const std::string& id, DownloadRow& row) {
  Statement select(db, "SELECT name, extension, state FROM files WHERE id = ?");
  select.bind(1, id);
  bool found = false;
  while (select.step()) {  // the last row returned counts
    found = true;
    row.name = select.columnText(0);
    row.extension = select.columnText(1);
    row.state = static_cast<FileState>(select.columnInt64(2));
  }
  return found;
}

// "" when the received file holds the row's version in full; else why not.
std::string mismatch(Database& db, const std::string& id, const std::string& tempPath,
                     int64_t requestedMtime) {
  const int64_t mtime = fileMtime(db, id);
  if (mtime != requestedMtime) {
    return formatString("version %lld was asked for, the row holds %lld",
                        static_cast<long long>(requestedMtime), static_cast<long long>(mtime));
  }
  FileStatus status;
  if (!isRegularFile(tempPath) || !getFileStatus(tempPath, status)) return "no file received";
  const int64_t size = fileSize(db, id);
  if (status.size != size) {
    return formatString("%lld bytes received, the row holds %lld",
                        static_cast<long long>(status.size), static_cast<long long>(size));
  }
  return std::string();
}

}  // namespace

DownloadOutcome completeDownload(const ContentStore& store, const std::string& id,
                                 const std::string& tempPath, int64_t requestedMtime,
                                 std::optional<int64_t>* rowSize) {
  DownloadOutcome outcome = DownloadOutcome::Failed;
  std::string refusal;
  const bool done = store.runWrite("Completing a download", [&](Database& db,
                                                                WriteTransaction& transaction) {
    if (rowSize != nullptr) *rowSize = fileSize(db, id);
    DownloadRow row;
    if (!readDownloadRow(db, id, row) || row.state != FileState::Pending) {
      outcome = DownloadOutcome::NotWanted;
      return;
    }
    // An older version, or a stream cut short, must not be recorded as
    // the row's content.
    refusal = mismatch(db, id, tempPath, requestedMtime);
    if (!refusal.empty()) {
      outcome = DownloadOutcome::Refused;
      return;
    }
    const std::string destination = moveToFreeName(transaction, id, tempPath, row.name,
                                                   row.extension, currentFolderLabel(db, id));
    if (destination.empty()) {
      const int error = errno;
      throw DatabaseError(formatString("cannot move %s into the folder of %s: %s (%d)",
                                       tempPath.c_str(), id.c_str(), std::strerror(error), error));
    }
    // The receiver synced the bytes; the new name reaches the disk before
    // COMMIT too, so a power loss cannot leave the Local row without its
    // copy.
    const std::string folder = parentDirectory(destination);
    if (!syncDirectory(folder)) {
      const int error = errno;
      throw DatabaseError(formatString("cannot sync the directory %s: %s (%d)", folder.c_str(),
                                       std::strerror(error), error));
    }
    setLocalMtime(db, id, destination);
    Statement update(db, "UPDATE files SET path = ?, state = 1, hash = ? WHERE id = ?");
    update.bind(1, relativePath(store.dbDir(), destination)).bind(2, int64_t{0}).bind(3, id);
    update.run();
    outcome = DownloadOutcome::Placed;
  });
  if (!done) outcome = DownloadOutcome::Failed;  // rolled back: the file is back at tempPath
  if (outcome == DownloadOutcome::Refused) {
    logError(formatString("Refused the download of %s: %s", id.c_str(), refusal.c_str()));
  }
  if (outcome != DownloadOutcome::Placed) deleteFile(tempPath);
  return outcome;
}

// --- SyncService's handlers

void SyncService::onRequestFileTransfer(const RequestFileTransferMessage& request,
                                        const ClientId& sender) {
  uploadingTo_.insert(sender);
  auto order = std::make_unique<FileTransferMessage>();
  order->set_file_id(request.file_id());
  // An empty path still opens the stream, which the link aborts at once.
  order->set_path(pathForTransfer(ContentStore::instance(), request.file_id(),
                                  static_cast<int64_t>(request.mtime())));
  syncNetwork().sendFile(
      OutgoingMessage(sender, trellisproto::MSG_FILE_TRANSFER, std::move(order)));
}

void SyncService::onFileTransferFinished(const FileTransferMessage& report, const ClientId& sender,
                                         std::vector<std::string>& results) {
  const std::string& id = report.file_id();
  const bool received = !report.failed();
  const std::optional<RequestedTransfer> requested = takeRequestedTransfer(sender, id);
  if (!requested) {
    // Only a file this client asked that peer for may become content.
    logError(formatString("Dropped file %s from %s: not requested from that peer", id.c_str(),
                          sender.toHexString().c_str()));
    if (received && !report.path().empty()) deleteFile(report.path());
    return;
  }
  ContentStore& store = ContentStore::instance();
  fileSources_.erase(id);
  const bool inWindow = requestedFiles_.erase(id) != 0;
  // The row's size leaves the window: read by the placing transaction, which
  // changes no size, or else on a connection of its own.
  std::optional<int64_t> size;
  if (received) {
    switch (
        completeDownload(store, id, report.path(), requested->mtime, inWindow ? &size : nullptr)) {
      case DownloadOutcome::Placed:
      case DownloadOutcome::NotWanted:
        results.push_back(id);
        forcedDownloads_.erase(id);
        break;
      case DownloadOutcome::Refused:
      case DownloadOutcome::Failed:
        break;  // as a failed transfer: still Pending, asked for again
    }
  }
  // The size recorded with the request leaves the window, whatever the row
  // says now, so the window holds exactly what is requested.
  if (inWindow) bytesInFlight_ -= requested->size;
  if (bytesInFlight_ < 0 || requestedFiles_.empty()) bytesInFlight_ = 0;
  scheduleDownloads();
}

void removeReceivedFilesPutBack(const std::vector<std::string>& paths) {
  const std::string incoming = syncNetwork().incomingDirectory();
  FileIdentity incomingIdentity;
  if (incoming.empty() || !getFileIdentity(incoming, incomingIdentity)) return;
  for (const std::string& path : paths) {
    const std::string directory = parentDirectory(path);
    FileIdentity identity;
    if (directory.empty() || !trellisnet::isTempFileName(path.substr(directory.size() + 1)) ||
        !getFileIdentity(directory, identity) || !(identity == incomingIdentity) ||
        !isRegularFile(path)) {
      continue;
    }
    if (deleteFile(path)) {
      logMessage(
          formatString("Removed %s: a received file whose placing did not commit", path.c_str()));
    } else {
      logErrnoError(path, "Could not delete temporary file");
    }
  }
}
