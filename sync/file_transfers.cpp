// Serving and completing file transfers: the source answers a file request
// (2000) with a send order (2001) for the network layer, and the receiver
// puts the file of a receipt report (2001) into its folder.
#include "sync/file_transfers.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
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
#include "sync/pending_files.h"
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

namespace {

std::string errnoText(int error) { return formatString("%s (%d)", std::strerror(error), error); }

}  // namespace

std::vector<PlacedFile> completeDownloads(const ContentStore& store,
                                          const std::vector<ReceivedFile>& files) {
  std::vector<PlacedFile> placed(files.size());
  std::vector<std::string> refusals(files.size());
  std::vector<std::string> failures(files.size());
  const bool done =
      store.runWrite("Completing downloads", [&](Database& db, WriteTransaction& transaction) {
        // First the rows decide which files may be placed.
        std::vector<Placement> placing;
        std::vector<size_t> index;      // in the group, per placement
        std::set<std::string> planned;  // rows a file of the group is placed for
        for (size_t i = 0; i < files.size(); ++i) {
          const ReceivedFile& file = files[i];
          StoredFileRow row;
          if (!readStoredFile(db, file.id, row) || row.state != FileState::Pending ||
              planned.count(file.id) != 0) {
            placed[i].outcome = DownloadOutcome::NotWanted;
            continue;
          }
          // An older version, or a stream cut short, must not be recorded as
          // the row's content.
          refusals[i] = mismatch(db, file.id, file.tempPath, file.requestedMtime);
          if (!refusals[i].empty()) {
            placed[i].outcome = DownloadOutcome::Refused;
            continue;
          }
          planned.insert(file.id);
          Placement p;
          p.fileId = file.id;
          p.source = file.tempPath;
          p.name = std::move(row.name);
          p.extension = std::move(row.extension);
          p.folderLabel = currentFolderLabel(db, file.id);
          placing.push_back(std::move(p));
          index.push_back(i);
        }

        // Then every file moves onto a free name, two of one name onto two, the
        // moves journaled with one sync.
        moveAllToFreeNames(transaction, placing);
        std::vector<bool> made(placing.size(), false);
        for (size_t j = 0; j < placing.size(); ++j) {
          if (placing[j].error != 0) {
            failures[index[j]] =
                formatString("cannot move %s into the folder of %s: %s", placing[j].source.c_str(),
                             placing[j].fileId.c_str(), errnoText(placing[j].error).c_str());
            continue;
          }
          made[j] = true;
        }

        // A file that cannot stay where it went goes back; it fails alone.
        const auto putBack = [&](size_t j, std::string why) {
          if (!transaction.moveBack(placing[j].fileId, placing[j].destination)) {
            deleteFile(placing[j].destination);  // received data only: fetched again
          }
          made[j] = false;
          failures[index[j]] = std::move(why);
        };

        // The receivers synced the bytes; the new names reach the disk before
        // COMMIT too, one sync per directory, so a power loss cannot leave a
        // Local row without its copy.
        std::map<std::string, bool> directories;  // directory, synced
        for (size_t j = 0; j < placing.size(); ++j) {
          if (made[j]) directories.emplace(parentDirectory(placing[j].destination), false);
        }
        for (auto& [directory, synced] : directories) {
          synced = syncDirectory(directory);
          if (synced) continue;
          const int error = errno;
          for (size_t j = 0; j < placing.size(); ++j) {
            if (made[j] && parentDirectory(placing[j].destination) == directory) {
              putBack(j, formatString("cannot sync the directory %s: %s", directory.c_str(),
                                      errnoText(error).c_str()));
            }
          }
        }

        // Each row on its own: a statement that fails takes back only its file.
        for (size_t j = 0; j < placing.size(); ++j) {
          if (!made[j]) continue;
          const std::string& id = placing[j].fileId;
          transaction.beginPart();
          try {
            setLocalMtime(db, id, placing[j].destination);
            markLocal(db, store.dbDir(), id, placing[j].destination);
            transaction.endPart();
          } catch (const DatabaseError& e) {
            if (!transaction.abandonPart()) throw;
            putBack(j, e.what());
            continue;
          }
          placed[index[j]].outcome = DownloadOutcome::Placed;
        }
      });
  for (size_t i = 0; i < files.size(); ++i) {
    PlacedFile& file = placed[i];
    if (!done) {
      file.outcome = DownloadOutcome::Failed;  // rolled back: every file is back at tempPath
    } else if (file.outcome == DownloadOutcome::Refused) {
      logError(
          formatString("Refused the download of %s: %s", files[i].id.c_str(), refusals[i].c_str()));
    } else if (!failures[i].empty()) {
      logError(formatString("Completing a download: %s", failures[i].c_str()));
    }
    if (file.outcome != DownloadOutcome::Placed) deleteFile(files[i].tempPath);
  }
  return placed;
}

DownloadOutcome completeDownload(const ContentStore& store, const std::string& id,
                                 const std::string& tempPath, int64_t requestedMtime) {
  return completeDownloads(store, {ReceivedFile{id, tempPath, requestedMtime}})[0].outcome;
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

void SyncService::onFileTransfersFinished(const std::vector<ReceiptReport>& reports,
                                          std::vector<std::string>& results) {
  ContentStore& store = ContentStore::instance();
  // A receipt that may become content, in queue order.
  struct Taken {
    std::string id;
    bool inWindow = false;
    int64_t requestedSize = 0;   // recorded with the request
    std::optional<size_t> file;  // in `received`, when a file came
  };
  std::vector<Taken> taken;
  std::vector<ReceivedFile> received;
  for (const ReceiptReport& receipt : reports) {
    const FileTransferMessage& report = *receipt.report;
    const std::string& id = report.file_id();
    const std::optional<RequestedTransfer> requested = takeRequestedTransfer(receipt.sender, id);
    if (!requested) {
      // Only a file this client asked that peer for may become content.
      logError(formatString("Dropped file %s from %s: not requested from that peer", id.c_str(),
                            receipt.sender.toHexString().c_str()));
      if (!report.failed() && !report.path().empty()) deleteFile(report.path());
      continue;
    }
    fileSources_.erase(id);
    Taken entry{id, requestedFiles_.erase(id) != 0, requested->size, std::nullopt};
    if (!report.failed()) {
      entry.file = received.size();
      received.push_back({id, report.path(), requested->mtime});
    }
    taken.push_back(std::move(entry));
  }
  if (taken.empty()) return;
  // One transaction places every file that came.
  const std::vector<PlacedFile> placed =
      received.empty() ? std::vector<PlacedFile>() : completeDownloads(store, received);
  for (const Taken& entry : taken) {
    if (entry.file) {
      const PlacedFile& file = placed[*entry.file];
      switch (file.outcome) {
        case DownloadOutcome::Placed:
        case DownloadOutcome::NotWanted:
          results.push_back(entry.id);
          forcedDownloads_.erase(entry.id);
          break;
        case DownloadOutcome::Refused:
        case DownloadOutcome::Failed:
          break;  // as a failed transfer: still Pending, asked for again
      }
    }
    // The size recorded with the request leaves the window, whatever the
    // row says now, so the window holds exactly what is requested.
    if (entry.inWindow) bytesInFlight_ -= entry.requestedSize;
  }
  if (bytesInFlight_ < 0 || requestedFiles_.empty()) bytesInFlight_ = 0;
  // The window refills once per group.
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
