// SyncService: the object, the content store's entry points, the incoming
// queue with its dispatch, and the welcomes and goodbyes. The other handlers
// live with their owners: peer_table.h, metadata_exchange.h,
// download_scheduler.h and uploads.h.
#include "sync/sync_service.h"

#include <exception>
#include <new>
#include <utility>

#include "content/content_store.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "sync/sync_network.h"
#include "trellisproto/message_type.h"
#include "trellisproto/messages.h"

using trellisnet::ClientId;
using trellisnet::OutgoingMessage;

using trellis::foundation::deleteFile;
using trellis::foundation::formatString;
using trellis::foundation::logError;

using trellis::content::ContentStore;

namespace trellis::sync {

namespace proto = trellisproto::proto;

SyncService& SyncService::instance() {
  static SyncService* const service = new SyncService;
  return *service;
}

SyncService::SyncService() : SyncService(ContentStore::instance(), syncNetwork()) {}

SyncService::SyncService(ContentStore& store, SyncNetwork& network)
    : store_(store),
      network_(network),
      metadata_(store, network, peers_),
      downloads_(store, network, peers_),
      uploads_(store, network, peers_) {}

void SyncService::resetForTesting() {
  // Made again in place, so every member starts over, whatever is added
  // later; the object itself is never freed (see instance()).
  SyncService& service = instance();
  service.~SyncService();
  new (&service) SyncService;
}

void SyncService::notifyContentChanged() { instance().notifyPeersMetadataUpdated(); }

void SyncService::requeryConnections() { instance().queryAllConnections(); }

void SyncService::setMeteredSizeLimit(int64_t limit) {
  if (!peers_.setMeteredSizeLimit(limit)) return;
  notifyPeersMetadataUpdated();
  queryAllConnections();
}

// --- The incoming queue

void SyncService::post(OutgoingMessage&& record) {
  std::lock_guard<std::recursive_mutex> lock(queueMutex_);
  incoming_.push_back(std::move(record));
  network_.notifyIncomingAvailable();
}

namespace {

// The temporary file a successful receipt report hands over, "" for any
// other record.
std::string receivedFilePath(const OutgoingMessage& record) {
  if (record.type != trellisproto::MSG_FILE_TRANSFER) return std::string();
  const auto* report = dynamic_cast<const proto::FileTransferMessage*>(record.message.get());
  if (report == nullptr || report->failed()) return std::string();
  return report->path();
}

void deleteReceivedFile(const OutgoingMessage& record) {
  const std::string path = receivedFilePath(record);
  if (!path.empty()) deleteFile(path);
}

}  // namespace

void SyncService::postToInstance(OutgoingMessage&& record) noexcept {
  OutgoingMessage taken(std::move(record));
  try {
    instance().post(std::move(taken));
  } catch (...) {
    // Out of memory: the record is lost, and with it the received file.
    deleteReceivedFile(taken);
  }
}

std::vector<std::string> SyncService::continueSync() {
  std::vector<std::string> results;
  // One connection for every record of this call and the calls after it.
  const ContentStore::KeptConnection keep(store_);
  for (int handled = 0; handled < kMaxRecordsPerCall;) {
    // A receipt report takes the receipts queued right behind it along (as
    // many as the call's records allow), so their files are placed
    // together; any other record ends the run and is handled after it.
    std::vector<OutgoingMessage> records;
    {
      std::lock_guard<std::recursive_mutex> lock(queueMutex_);
      while (!incoming_.empty() && handled < kMaxRecordsPerCall) {
        const bool receipt = incoming_.front().type == trellisproto::MSG_FILE_TRANSFER;
        if (!records.empty() &&
            (!receipt || records.front().type != trellisproto::MSG_FILE_TRANSFER)) {
          break;
        }
        records.push_back(std::move(incoming_.front()));
        incoming_.pop_front();
        ++handled;
        if (!receipt) break;
      }
    }
    if (records.empty()) break;
    const int32_t type = records.front().type;
    const ClientId peer = records.front().peer;
    try {
      if (type == trellisproto::MSG_FILE_TRANSFER) {
        dispatchReceipts(records, results);
      } else {
        dispatch(records.front(), results);
      }
    } catch (const std::exception& e) {
      // The results gathered so far still reach the host.
      logError(formatString("Sync message %d from %s failed: %s", type, peer.toHexString().c_str(),
                            e.what()));
    } catch (...) {
      logError(formatString("Sync message %d from %s failed", type, peer.toHexString().c_str()));
    }
  }
  // Asking the peers costs a statement over every Pending file: at most once
  // a call, after its last record.
  if (downloads_.queryWanted()) queryAllConnections();
  return results;
}

namespace {

// The record's message as the class of its type; null when it carries none
// of that class (logged).
template <typename Message>
const Message* messageOf(const OutgoingMessage& record) {
  const auto* message = dynamic_cast<const Message*>(record.message.get());
  if (message == nullptr) {
    logError(formatString("Sync message %d from %s carries no message of its type", record.type,
                          record.peer.toHexString().c_str()));
  }
  return message;
}

}  // namespace

void SyncService::dispatch(OutgoingMessage& record, std::vector<std::string>& results) {
  const ClientId& sender = record.peer;
  // Sync messages need their sender in the peer table. Welcomes and goodbyes
  // make and end the entry; a receipt report may follow its peer's goodbye.
  if (trellisproto::isSyncMessageType(record.type) && peers_.find(sender) == nullptr) {
    logError(formatString("Dropped sync message %d from %s: not a connected peer", record.type,
                          sender.toHexString().c_str()));
    return;
  }
  switch (record.type) {
    case trellisproto::MSG_WELCOME:
      if (const auto* m = messageOf<proto::SyncLayerWelcomeMessage>(record)) {
        onSyncLayerWelcome(*m, sender);
      }
      break;
    case trellisproto::MSG_NOTIFY_UPDATED_METADATA:
      if (const auto* m = messageOf<proto::NotifyUpdatedMetadataMessage>(record)) {
        if (metadata_.onNotifyUpdatedMetadata(*m, sender)) downloads_.markDownloadingFrom(sender);
      }
      break;
    case trellisproto::MSG_REQUEST_UPDATED_METADATA:
      if (const auto* m = messageOf<proto::RequestUpdatedMetadataMessage>(record)) {
        metadata_.onRequestUpdatedMetadata(*m, sender);
      }
      break;
    case trellisproto::MSG_UPDATED_METADATA:
      if (const auto* m = messageOf<proto::UpdatedMetadataMessage>(record)) {
        if (metadata_.onUpdatedMetadata(*m, sender, results)) downloads_.queryLater();
      }
      break;
    case trellisproto::MSG_REQUEST_FILE_EXISTANCE:
      if (const auto* m = messageOf<proto::RequestFileExistanceMessage>(record)) {
        uploads_.onRequestFileExistance(*m, sender);
      }
      break;
    case trellisproto::MSG_FILE_EXISTANCE:
      if (const auto* m = messageOf<proto::FileExistanceMessage>(record)) {
        downloads_.onFileExistance(*m, sender);
      }
      break;
    case trellisproto::MSG_REQUEST_DOWNLOAD_FILES:
      // The message itself is not read.
      downloads_.onRequestDownloadFiles(sender);
      break;
    case trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES:
      uploads_.onNotifyFinishedDownloadFiles(sender);
      break;
    case trellisproto::MSG_REQUEST_FILE_TRANSFER:
      if (const auto* m = messageOf<proto::RequestFileTransferMessage>(record)) {
        uploads_.onRequestFileTransfer(*m, sender);
      }
      break;
    case trellisproto::MSG_FILE_TRANSFER: {
      std::vector<OutgoingMessage> one;
      one.push_back(std::move(record));
      dispatchReceipts(one, results);
      record = std::move(one.front());
      break;
    }
    case trellisproto::MSG_SYNC_LAYER_GOODBYE:
      onPeerGone(sender);
      break;
    case trellisproto::MSG_SYNC_LAYER_QUEUE_WRITTEN:
      if (peers_.find(sender) != nullptr) metadata_.onQueueWritten(sender);  // may follow a goodbye
      break;
    default:  // a type without a handler: dropped
      break;
  }
}

void SyncService::dispatchReceipts(std::vector<OutgoingMessage>& records,
                                   std::vector<std::string>& results) {
  std::vector<DownloadScheduler::ReceiptReport> reports;
  reports.reserve(records.size());
  for (const OutgoingMessage& record : records) {
    if (const auto* m = messageOf<proto::FileTransferMessage>(record)) {
      reports.push_back({m, record.peer});
    }
  }
  if (!reports.empty()) downloads_.onFileTransfersFinished(reports, results);
}

// --- Welcomes and goodbyes

void SyncService::onSyncLayerWelcome(const proto::SyncLayerWelcomeMessage& welcome,
                                     const ClientId& sender) {
  // A second welcome without a goodbye in between keeps the first one's
  // flags, but is still answered.
  peers_.welcome(sender, PeerTable::Flags{.mobile = welcome.mobile(),
                                          .internet = welcome.internet(),
                                          .workstation = welcome.workstation(),
                                          .localMobile = welcome.local_mobile()});
  metadata_.sendNotifyUpdatedMetadata(sender);
}

void SyncService::onPeerGone(const ClientId& sender) {
  peers_.forgetPeer(sender);
  metadata_.forgetPeer(sender);
  downloads_.forgetPeer(sender);
  uploads_.forgetPeer(sender);
  queryAllConnections();
}

}  // namespace trellis::sync
