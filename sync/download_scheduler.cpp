// Download scheduling (download_scheduler.h): asking peers which Pending
// files they hold (1100), choosing a source per file and requesting files
// (2000) within the download window, taking the receipts (2001) in, and
// dismissing peers that are no longer sources (1103).
#include "sync/download_scheduler.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <utility>

#include "content/file_rows.h"
#include "content/sync_rows.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "sync/file_transfers.h"
#include "sync/forced_downloads.h"
#include "sync/pending_files.h"
#include "trellisproto/message_type.h"
#include "trellisproto/proto/file_existance_message.pb.h"
#include "trellisproto/proto/file_transfer_message.pb.h"
#include "trellisproto/proto/notify_finished_download_files_message.pb.h"
#include "trellisproto/proto/request_file_existance_message.pb.h"
#include "trellisproto/proto/request_file_transfer_message.pb.h"

using trellisnet::ClientId;
using trellisnet::OutgoingMessage;
using trellisproto::proto::FileExistanceMessage;
using trellisproto::proto::FileTransferMessage;
using trellisproto::proto::NotifyFinishedDownloadFilesMessage;
using trellisproto::proto::RequestFileExistanceFileMessage;
using trellisproto::proto::RequestFileTransferMessage;

using trellis::foundation::deleteFile;
using trellis::foundation::formatString;
using trellis::foundation::logError;
using trellis::foundation::logMessage;

using trellis::content::ContentStore;

namespace trellis::sync {

DownloadScheduler::DownloadScheduler(ContentStore& store, SyncNetwork& network,
                                     const PeerTable& peers)
    : store_(store), network_(network), peers_(peers) {}

void DownloadScheduler::queryAllConnections() {
  queryWanted_ = false;
  // Every peer is asked about the same part of the Pending files; the next
  // round continues after it.
  const std::optional<PendingCursor> start = existanceCursor_;
  int index = 0;
  for (const ClientId& peer : peers_.ids()) {
    existanceCursor_ = requestFileExistance(peer, false, start);
    const PeerTable::Flags& entry = *peers_.find(peer);
    logMessage(formatString("Query connection %i: mobile: %i, internet: %i, workstation: %i", index,
                            entry.mobile ? 1 : 0, entry.internet ? 1 : 0,
                            entry.workstation ? 1 : 0));
    ++index;
  }
}

void DownloadScheduler::onRequestDownloadFiles(const ClientId& sender) {
  forcedExistanceCursor_ = requestFileExistance(sender, true, forcedExistanceCursor_);
}

void DownloadScheduler::forceDownload(std::vector<std::string> ids) {
  markForDownload(store_, ids);
  for (std::string& id : ids) forcedDownloads_.insert(std::move(id));
  // Every peer is asked again; these ids, when Pending, go out forced.
  queryAllConnections();
}

std::optional<PendingCursor> DownloadScheduler::requestFileExistance(
    const ClientId& peer, bool forced, const std::optional<PendingCursor>& after) {
  FileExistanceRequest request = buildFileExistanceRequest(store_, peers_.transferSizeLimit(peer),
                                                           forced, forcedDownloads_, after);
  // The list belongs to the last request sent, whichever peer it was for,
  // after the files of the list before that were offered and are not yet
  // requested: they keep their place and their source.
  std::vector<std::string> listed;
  std::unordered_set<std::string> seen;
  for (const std::string& id : pendingDownloads_) {
    if (listed.size() >= kMaxCarriedDownloads) break;
    if (fileSources_.find(id) != nullptr && requestedFiles_.count(id) == 0 &&
        seen.insert(id).second) {
      listed.push_back(id);
    }
  }
  for (const RequestFileExistanceFileMessage& element : request.message->files()) {
    if (seen.insert(element.file_id()).second) listed.push_back(element.file_id());
  }
  pendingDownloads_ = std::move(listed);
  fileSources_.setListed(pendingDownloads_);
  scheduledPrefix_ = 0;
  lastRequestCut_ = request.next.has_value();
  lastRequestScanned_ = request.scanned;
  lastRequestForced_ = forced;
  existanceAsked_[peer] = request.message->files_size();
  ++existanceAwaited_[peer];
  downloadingFrom_.insert(peer);
  network_.send(
      OutgoingMessage(peer, trellisproto::MSG_REQUEST_FILE_EXISTANCE, std::move(request.message)));
  return request.next;
}

void DownloadScheduler::onFileExistance(const FileExistanceMessage& offer, const ClientId& sender) {
  const auto awaited = existanceAwaited_.find(sender);
  if (awaited != existanceAwaited_.end() && --awaited->second <= 0)
    existanceAwaited_.erase(awaited);
  // A peer names no more files than it was asked about; the rest of a longer
  // offer is not looked at.
  const auto asked = existanceAsked_.find(sender);
  const int most = asked == existanceAsked_.end() ? 0 : asked->second;
  FileExistanceMessage bounded;
  for (int i = 0; i < offer.file_ids_size() && i < most; ++i)
    bounded.add_file_ids(offer.file_ids(i));
  for (const std::string& id : filterPendingIds(store_, bounded)) {
    const ClientId* source = fileSources_.find(id);
    if (source == nullptr || (*source != sender && peers_.isBetterSource(sender, *source))) {
      fileSources_.set(id, sender);
      downloadingFrom_.insert(sender);
      scheduledPrefix_ = 0;
      unsourcedScanned_ = 0;
    }
    // An offer answering an earlier request than the last one still counts:
    // the file joins the list, so it is requested like the others. A forced
    // list keeps to its own files (it leaves the trash out).
    if (!lastRequestForced_ && fileSources_.addListed(id)) pendingDownloads_.push_back(id);
  }
  scheduleDownloads();
}

void DownloadScheduler::scheduleDownloads() {
  // The files before scheduledPrefix_ would all be passed over; it grows
  // past every file passed over, requested or dropped here, up to the first
  // one left for a later call.
  bool prefix = true;
  for (size_t i = scheduledPrefix_; i < pendingDownloads_.size(); ++i) {
    if (bytesInFlight_ > kDownloadWindowBytes || requestedFiles_.size() > kDownloadWindowFiles) {
      break;
    }
    const std::string& id = pendingDownloads_[i];
    if (prefix) scheduledPrefix_ = i + 1;
    const ClientId* source = fileSources_.find(id);
    if (source == nullptr || requestedFiles_.count(id) != 0) continue;
    std::optional<PendingVersion> version;
    if (!readPendingVersion(store_, id, version)) {  // logged; tried again later
      if (prefix) scheduledPrefix_ = i;
      prefix = false;
      continue;
    }
    if (!version) {
      fileSources_.erase(id);  // no longer wanted here
      continue;
    }
    const ClientId peer = *source;
    // Recorded, and registered with the network, before the request leaves:
    // the file may arrive as soon as it is sent.
    transfers_.push_back(RequestedTransfer{
        .peer = peer, .fileId = id, .mtime = version->mtime, .size = version->size});
    network_.expectFile(peer, id, version->size);
    auto request = std::make_unique<RequestFileTransferMessage>();
    request->set_file_id(id);
    request->set_mtime(static_cast<uint64_t>(version->mtime));
    network_.send(
        OutgoingMessage(peer, trellisproto::MSG_REQUEST_FILE_TRANSFER, std::move(request)));
    bytesInFlight_ += version->size;
    requestedFiles_.insert(id);
  }

  // A request cut at its bound listed only part of the Pending files: once
  // nothing is in flight, no listed file has a source and every peer has
  // answered, the next part is asked about.
  // A round of parts that found no source anywhere ends once it has read
  // every Pending file: asking on would only go round again.
  if (lastRequestCut_ && requestedFiles_.empty() && existanceAwaited_.empty() &&
      !fileSources_.anyListed()) {
    unsourcedScanned_ += lastRequestScanned_;
    lastRequestScanned_ = 0;
    if (unsourcedScanned_ < countPendingFiles(store_)) {
      queryWanted_ = true;
    } else {
      unsourcedScanned_ = 0;
    }
  }

  // Every peer still counted as a source of some listed file stays; the
  // others are told that downloading from them is over.
  for (const ClientId& peer : peers_.ids()) {
    if (downloadingFrom_.count(peer) == 0 || fileSources_.isSourceOfListed(peer)) continue;
    downloadingFrom_.erase(peer);
    network_.send(OutgoingMessage(peer, trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES,
                                  std::make_unique<NotifyFinishedDownloadFilesMessage>()));
  }
}

std::optional<DownloadScheduler::RequestedTransfer> DownloadScheduler::takeRequestedTransfer(
    const ClientId& peer, const std::string& fileId) {
  for (auto record = transfers_.begin(); record != transfers_.end(); ++record) {
    if (record->peer == peer && record->fileId == fileId) {
      RequestedTransfer taken = std::move(*record);
      transfers_.erase(record);
      return taken;
    }
  }
  return std::nullopt;
}

void DownloadScheduler::onFileTransfersFinished(const std::vector<ReceiptReport>& reports,
                                                std::vector<std::string>& results) {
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
      received.empty() ? std::vector<PlacedFile>() : completeDownloads(store_, received);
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

void DownloadScheduler::forgetPeer(const ClientId& peer) {
  downloadingFrom_.erase(peer);
  // Every source naming the peer goes, not only those of the files listed
  // now: a later offer compared with a gone source would otherwise keep it,
  // and requests to it are dropped for ever.
  fileSources_.erasePeer(peer);
  // Its unanswered file requests will never be answered.
  existanceAsked_.erase(peer);
  existanceAwaited_.erase(peer);
  // Only the gone peer's share of the download window goes: the files asked
  // of it, with the sizes recorded when they were. What other peers are
  // sending stays requested, so nothing in flight is asked for twice.
  std::erase_if(transfers_, [&](const RequestedTransfer& record) {
    if (record.peer != peer) return false;
    if (requestedFiles_.erase(record.fileId) != 0) bytesInFlight_ -= record.size;
    return true;
  });
  if (bytesInFlight_ < 0 || requestedFiles_.empty()) bytesInFlight_ = 0;
  scheduledPrefix_ = 0;
}

}  // namespace trellis::sync
