#include "sync/sync_service.h"

#include "foundation/log.h"
#include "foundation/strings.h"

SyncService& SyncService::instance() {
  static SyncService* const service = new SyncService;
  return *service;
}

void SyncService::notifyContentChanged() { instance().notifyPeersMetadataUpdated(); }

void SyncService::requeryConnections() { instance().queryAllConnections(); }

void SyncService::setMeteredSizeLimit(int64_t limit) {
  if (limit == meteredSizeLimit_) return;
  meteredSizeLimit_ = limit;
  notifyPeersMetadataUpdated();
  queryAllConnections();
}

void SyncService::notifyPeersMetadataUpdated() {
  for (const trellisnet::ClientId& peer : connectedPeerIds()) sendNotifyUpdatedMetadata(peer);
}

void SyncService::queryAllConnections() {
  int index = 0;
  for (const trellisnet::ClientId& peer : connectedPeerIds()) {
    requestFileExistance(peer, false);
    const PeerEntry& entry = peers_.at(peer);
    logMessage(formatString("Query connection %i: mobile: %i, internet: %i, workstation: %i", index,
                            entry.mobile ? 1 : 0, entry.internet ? 1 : 0,
                            entry.workstation ? 1 : 0));
    ++index;
  }
}

std::vector<trellisnet::ClientId> SyncService::connectedPeerIds() const {
  std::vector<trellisnet::ClientId> ids;
  ids.reserve(peers_.size());
  for (const auto& entry : peers_) ids.push_back(entry.first);
  return ids;
}

void SyncService::sendNotifyUpdatedMetadata(const trellisnet::ClientId&) {}

void SyncService::requestFileExistance(const trellisnet::ClientId&, bool) {}
