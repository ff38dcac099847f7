// SyncService's peer table: filled by welcomes, emptied by goodbyes, and the
// judgements made from the flags of a peer's first welcome.
#include <deque>
#include <unordered_map>

#include "sync/sync_service.h"
#include "trellisproto/proto/sync_layer_welcome_message.pb.h"

using trellisnet::ClientId;

void SyncService::onSyncLayerWelcome(const trellisproto::proto::SyncLayerWelcomeMessage& welcome,
                                     const ClientId& sender) {
  // A second welcome without a goodbye in between keeps the first one's
  // flags, but is still answered.
  peers_.try_emplace(sender, PeerEntry{.mobile = welcome.mobile(),
                                       .internet = welcome.internet(),
                                       .workstation = welcome.workstation(),
                                       .localMobile = welcome.local_mobile()});
  sendNotifyUpdatedMetadata(sender);
}

void SyncService::onPeerGone(const ClientId& sender) {
  peers_.erase(sender);
  uploadingTo_.erase(sender);
  downloadingFrom_.erase(sender);
  // Every source naming the peer goes, not only those of the files listed
  // now: a later offer compared with a gone source would otherwise keep it,
  // and requests to it are dropped for ever.
  fileSources_.erasePeer(sender);
  // Its unanswered metadata and file requests will never be answered.
  metadataRequests_.erase(sender);
  queuedPages_.erase(sender);
  refusedLongIds_.erase(sender);
  refusedAwaitedIds_.erase(sender);
  refusedSyncLogIds_.erase(sender);
  newSyncLogIds_.erase(sender);
  aheadOfClockNotified_.erase(sender);
  existanceAsked_.erase(sender);
  existanceAwaited_.erase(sender);
  // Only the gone peer's share of the download window goes: the files asked
  // of it, with the sizes recorded when they were. What other peers are
  // sending stays requested, so nothing in flight is asked for twice.
  std::erase_if(transfers_, [&](const RequestedTransfer& record) {
    if (record.peer != sender) return false;
    if (requestedFiles_.erase(record.fileId) != 0) bytesInFlight_ -= record.size;
    return true;
  });
  if (bytesInFlight_ < 0 || requestedFiles_.empty()) bytesInFlight_ = 0;
  scheduledPrefix_ = 0;
  queryAllConnections();
}

std::vector<ClientId> SyncService::connectedPeerIds() const {
  std::vector<ClientId> ids;
  ids.reserve(peers_.size());
  for (const auto& entry : peers_) ids.push_back(entry.first);
  return ids;
}

const SyncService::PeerEntry* SyncService::findPeer(const ClientId& peer) const {
  const auto entry = peers_.find(peer);
  return entry == peers_.end() ? nullptr : &entry->second;
}

bool SyncService::shouldLimitTransfers(const ClientId& peer) const {
  const PeerEntry* entry = findPeer(peer);
  // Only peers of the table are asked about; one that is not gets the
  // cautious answer.
  if (entry == nullptr || entry->mobile) return true;
  if (!entry->internet) return false;
  for (const auto& other : peers_) {
    if (other.second.localMobile) return true;
  }
  return false;
}

int64_t SyncService::transferSizeLimit(const ClientId& peer) const {
  return shouldLimitTransfers(peer) ? meteredSizeLimit_ : kUnlimitedTransferSize;
}

bool SyncService::isBetterSource(const ClientId& candidate, const ClientId& current) const {
  const PeerEntry* recorded = findPeer(current);
  if (recorded == nullptr) return true;  // a gone source gives way to anyone
  const PeerEntry* offering = findPeer(candidate);
  if (offering == nullptr) return false;
  if (recorded->mobile) {
    return !offering->mobile || preferWorkstation(candidate, current);
  }
  if (!recorded->internet) return preferWorkstation(candidate, current);
  return !offering->internet || preferWorkstation(candidate, current);
}

bool SyncService::preferWorkstation(const ClientId& candidate, const ClientId& current) const {
  const PeerEntry* recorded = findPeer(current);
  if (recorded == nullptr) return true;
  if (recorded->workstation) return false;
  const PeerEntry* offering = findPeer(candidate);
  return offering != nullptr && offering->workstation;
}
