// Download scheduling: asking peers which Pending files they hold (1100),
// answering such questions (1101), choosing a source per file and requesting
// files (2000) within the download window, and dismissing peers that are no
// longer sources (1103).
#include <google/protobuf/io/coded_stream.h>

#include <atomic>
#include <utility>

#include "content/file_rows.h"
#include "content/sync_rows.h"
#include "sync/pending_files.h"
#include "sync/sync_network.h"
#include "sync/sync_service.h"
#include "trellisproto/message_type.h"
#include "trellisproto/proto/file_existance_message.pb.h"
#include "trellisproto/proto/notify_finished_download_files_message.pb.h"
#include "trellisproto/proto/request_file_existance_message.pb.h"
#include "trellisproto/proto/request_file_transfer_message.pb.h"

using trellisnet::ClientId;
using trellisnet::OutgoingMessage;
using trellisproto::proto::FileExistanceMessage;
using trellisproto::proto::NotifyFinishedDownloadFilesMessage;
using trellisproto::proto::RequestFileExistanceFileMessage;
using trellisproto::proto::RequestFileExistanceMessage;
using trellisproto::proto::RequestFileTransferMessage;

// --- SyncService's handlers

std::optional<PendingCursor> SyncService::requestFileExistance(
    const ClientId& peer, bool forced, const std::optional<PendingCursor>& after) {
  FileExistanceRequest request = buildFileExistanceRequest(
      ContentStore::instance(), transferSizeLimit(peer), forced, forcedDownloads_, after);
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
  syncNetwork().send(
      OutgoingMessage(peer, trellisproto::MSG_REQUEST_FILE_EXISTANCE, std::move(request.message)));
  return request.next;
}

void SyncService::onRequestFileExistance(const RequestFileExistanceMessage& request,
                                         const ClientId& sender) {
  std::unique_ptr<FileExistanceMessage> reply =
      buildFileExistanceReply(ContentStore::instance(), request, transferSizeLimit(sender));
  if (reply->file_ids_size() > 0) uploadingTo_.insert(sender);
  syncNetwork().send(OutgoingMessage(sender, trellisproto::MSG_FILE_EXISTANCE, std::move(reply)));
}

void SyncService::onFileExistance(const FileExistanceMessage& offer, const ClientId& sender) {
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
  for (const std::string& id : filterPendingIds(ContentStore::instance(), bounded)) {
    const ClientId* source = fileSources_.find(id);
    if (source == nullptr || (*source != sender && isBetterSource(sender, *source))) {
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

void SyncService::scheduleDownloads() {
  ContentStore& store = ContentStore::instance();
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
    if (!readPendingVersion(store, id, version)) {  // logged; tried again later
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
    syncNetwork().expectFile(peer, id, version->size);
    auto request = std::make_unique<RequestFileTransferMessage>();
    request->set_file_id(id);
    request->set_mtime(static_cast<uint64_t>(version->mtime));
    syncNetwork().send(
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
    if (unsourcedScanned_ < countPendingFiles(ContentStore::instance())) {
      queryWanted_ = true;
    } else {
      unsourcedScanned_ = 0;
    }
  }

  // Every peer still counted as a source of some listed file stays; the
  // others are told that downloading from them is over.
  for (const ClientId& peer : connectedPeerIds()) {
    if (downloadingFrom_.count(peer) == 0 || fileSources_.isSourceOfListed(peer)) continue;
    downloadingFrom_.erase(peer);
    syncNetwork().send(OutgoingMessage(peer, trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES,
                                       std::make_unique<NotifyFinishedDownloadFilesMessage>()));
  }
}

std::optional<SyncService::RequestedTransfer> SyncService::takeRequestedTransfer(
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
