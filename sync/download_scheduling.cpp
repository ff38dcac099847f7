// Download scheduling: asking peers which Pending files they hold (1100),
// answering such questions (1101), choosing a source per file and requesting
// files (2000) within the download window, and dismissing peers that are no
// longer sources (1103).
#include "sync/download_scheduling.h"

#include <google/protobuf/io/coded_stream.h>

#include <atomic>
#include <utility>

#include "content/file_rows.h"
#include "content/sync_rows.h"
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

// --- The content-store side

std::vector<std::string> pendingIdsExceptTrash(const ContentStore& store) {
  std::vector<std::string> ids;
  store.runRead("Listing the pending files",
                [&](Database& db) { ids = selectPendingIds(db, true); });
  return ids;
}

namespace {

std::atomic<size_t> requestBytesForTesting{0};

size_t requestBytesLimit() {
  const size_t bytes = requestBytesForTesting.load();
  return bytes != 0 ? bytes : kFileExistanceRequestBytes;
}

// What one element adds to the request: its key, its length and its body.
size_t elementBytes(const RequestFileExistanceFileMessage& element) {
  const size_t body = element.ByteSizeLong();
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(body) + body;
}

}  // namespace

void setFileExistanceRequestBytesForTesting(size_t bytes) { requestBytesForTesting = bytes; }

int64_t countPendingFiles(const ContentStore& store) {
  int64_t count = 0;
  store.runRead("Counting the pending files", [&](Database& db) { count = countPendingRows(db); });
  return count;
}

FileExistanceRequest buildFileExistanceRequest(const ContentStore& store, int64_t limit,
                                               bool forced,
                                               const std::unordered_set<std::string>& forcedSet,
                                               const std::optional<PendingCursor>& after) {
  FileExistanceRequest built{std::make_unique<RequestFileExistanceMessage>(), std::nullopt};
  RequestFileExistanceMessage& request = *built.message;
  const bool read = store.runRead("Listing the pending files", [&](Database& db) {
    const size_t maxBytes = requestBytesLimit();
    size_t bytes = 0;
    std::optional<PendingCursor> last;
    // Lists the rows of one range until the request is full; false then.
    // A forced request leaves out the trash.
    const auto list = [&](PendingRows::Range range) {
      PendingRows rows(db, forced, range, after ? after->ftime : 0,
                       after ? after->id : std::string());
      PendingRow row;
      while (rows.next(row)) {
        const bool elementForced = forced || forcedSet.count(row.id) != 0;
        if (!elementForced && row.size >= limit) {
          ++built.scanned;
          continue;
        }
        RequestFileExistanceFileMessage element;
        element.set_file_id(std::move(row.id));
        element.set_mtime(static_cast<uint64_t>(row.mtime));
        element.set_forced(elementForced);
        const size_t size = elementBytes(element);
        if (request.files_size() > 0 && bytes + size > maxBytes) return false;
        bytes += size;
        last = PendingCursor{row.ftime, element.file_id()};
        *request.add_files() = std::move(element);
        ++built.scanned;
      }
      return true;
    };
    bool reachedEnd;
    if (!after) {
      reachedEnd = list(PendingRows::Range::All);
    } else {
      reachedEnd = list(PendingRows::Range::After) && list(PendingRows::Range::UpTo);
    }
    if (!reachedEnd) built.next = last;
  });
  if (!read) {
    request.Clear();
    built.next.reset();
  }
  return built;
}

std::unique_ptr<FileExistanceMessage> buildFileExistanceReply(
    const ContentStore& store, const RequestFileExistanceMessage& request, int64_t limit) {
  auto reply = std::make_unique<FileExistanceMessage>();
  const bool read = store.runRead("Answering a file request", [&](Database& db) {
    for (const RequestFileExistanceFileMessage& element : request.files()) {
      const std::string& id = element.file_id();
      if (fileState(db, id) != FileState::Local) continue;
      if (static_cast<uint64_t>(fileMtime(db, id)) != element.mtime()) continue;
      if (!element.forced() && fileSize(db, id) >= limit) continue;
      reply->add_file_ids(id);
    }
  });
  if (!read) reply->Clear();
  return reply;
}

std::vector<std::string> filterPendingIds(const ContentStore& store,
                                          const FileExistanceMessage& offer) {
  std::vector<std::string> ids;
  const bool read = store.runRead("Reading offered files", [&](Database& db) {
    for (const std::string& id : offer.file_ids()) {
      if (fileState(db, id) == FileState::Pending) ids.push_back(id);
    }
  });
  if (!read) ids.clear();
  return ids;
}

int64_t getFileSize(const ContentStore& store, const std::string& id) {
  int64_t size = 0;
  store.runRead("Reading a file size", [&](Database& db) { size = fileSize(db, id); });
  return size;
}

bool readPendingVersion(const ContentStore& store, const std::string& id,
                        std::optional<PendingVersion>& version) {
  std::optional<PendingVersion> read;
  if (!store.runRead("Reading a pending file", [&](Database& db) {
        if (fileState(db, id) == FileState::Pending) {
          read = PendingVersion{.mtime = fileMtime(db, id), .size = fileSize(db, id)};
        }
      })) {
    return false;
  }
  version = read;
  return true;
}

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
