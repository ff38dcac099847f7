/*
 * Keeps each connected peer's flags in a hash map and derives from them the transfer limit and the
 * choice between two sources. The judgements look flags up anew at each call, so an answer can
 * change as peers come and go.
 */
#include "sync/peer_table.h"

using trellisnet::ClientId;

void PeerTable::welcome(const ClientId& peer, const Flags& flags) {
  peers_.try_emplace(peer, flags);
}

void PeerTable::forgetPeer(const ClientId& peer) { peers_.erase(peer); }

const PeerTable::Flags* PeerTable::find(const ClientId& peer) const {
  const auto entry = peers_.find(peer);
  // The pointer leads into the map: entering other peers leaves it valid, forgetting this peer
  // does not.
  return entry == peers_.end() ? nullptr : &entry->second;
}

std::vector<ClientId> PeerTable::ids() const {
  std::vector<ClientId> ids;
  ids.reserve(peers_.size());
  for (const auto& entry : peers_) ids.push_back(entry.first);
  return ids;
}

bool PeerTable::setMeteredSizeLimit(int64_t limit) {
  if (limit == meteredSizeLimit_) return false;
  meteredSizeLimit_ = limit;
  return true;
}

bool PeerTable::shouldLimitTransfers(const ClientId& peer) const {
  const Flags* entry = find(peer);
  // Only peers of the table are asked about; one that is not gets the
  // cautious answer.
  if (entry == nullptr || entry->mobile) return true;
  // A direct peer is not limited, even with a mobile side; it limits the relayed peers instead,
  // whose transferSizeLimit drops from 1'000'000'000'000 to meteredSizeLimit_.
  if (!entry->internet) return false;
  for (const auto& other : peers_) {
    if (other.second.localMobile) return true;
  }
  return false;
}

int64_t PeerTable::transferSizeLimit(const ClientId& peer) const {
  return shouldLimitTransfers(peer) ? meteredSizeLimit_ : kUnlimitedTransferSize;
}

bool PeerTable::isBetterSource(const ClientId& candidate, const ClientId& current) const {
  const Flags* recorded = find(current);
  if (recorded == nullptr) return true;  // a gone source gives way to anyone
  const Flags* offering = find(candidate);
  if (offering == nullptr) return false;
  // A tie keeps the current source, but a workstation replaces a non-workstation whatever the
  // links: even a mobile one wins over a direct peer.
  if (recorded->mobile) {
    return !offering->mobile || preferWorkstation(candidate, current);
  }
  if (!recorded->internet) return preferWorkstation(candidate, current);
  return !offering->internet || preferWorkstation(candidate, current);
}

bool PeerTable::preferWorkstation(const ClientId& candidate, const ClientId& current) const {
  const Flags* recorded = find(current);
  if (recorded == nullptr) return true;
  if (recorded->workstation) return false;
  const Flags* offering = find(candidate);
  return offering != nullptr && offering->workstation;
}
