// SyncService: the sync engine, one process-wide object.
//
// This header holds the object and the entry points the content store calls:
// notifyContentChanged after every committed change of files or labels,
// requeryConnections after storage was shrunk or unshrunk, and
// setMeteredSizeLimit from trellis_configure. Each of them only acts on the
// peers in the peer table; while the table is empty they do nothing, so the
// content store can call them from the start.
//
// Threads: instance() may be called from any thread (the object is created
// exactly once, on first use, and never destroyed, since the network threads
// may still reach it while exit() runs). Everything else runs on host
// threads, one call at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/client_id.h"

class SyncService {
 public:
  // Transfer limit in bytes over metered links until the host sets one.
  static constexpr int64_t kDefaultMeteredSizeLimit = 10000;

  static SyncService& instance();

  // Tells every connected peer that this client's metadata changed.
  static void notifyContentChanged();
  // Asks every connected peer again which pending files it can serve.
  static void requeryConnections();

  // Sets the size limit for transfers over metered links; a change is told to
  // every connected peer and the peers are queried again. Setting the value
  // already in force does nothing.
  void setMeteredSizeLimit(int64_t limit);
  int64_t meteredSizeLimit() const { return meteredSizeLimit_; }

  void notifyPeersMetadataUpdated();
  void queryAllConnections();

  // The peers in the peer table, in table order.
  std::vector<trellisnet::ClientId> connectedPeerIds() const;

  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

 private:
  // What the welcome of a connected peer told about it.
  struct PeerEntry {
    bool mobile = false;
    bool internet = false;
    bool workstation = false;
  };

  SyncService() = default;
  ~SyncService() = default;

  // Sends the notify-updated-metadata message to one peer. The message and the
  // network service's send queue arrive with the sync protocol; until then no
  // peer can enter the table, so nothing reaches here.
  void sendNotifyUpdatedMetadata(const trellisnet::ClientId& peer);
  // Asks one peer which of this client's pending files it holds (same note).
  void requestFileExistance(const trellisnet::ClientId& peer, bool forced);

  using PeerSet = std::unordered_set<trellisnet::ClientId, trellisnet::ClientIdHash>;

  // The state of the exchange with peers. Only welcomes fill the peer table,
  // and while it is empty the entry points above touch nothing else; the
  // download window, the sources and the two peer sets belong to the
  // download scheduler and the transfers.
  std::recursive_mutex queueMutex_;  // guards the incoming queue, nothing else
  std::unordered_set<std::string> requestedFiles_;
  int64_t bytesInFlight_ = 0;
  std::vector<std::string> pendingDownloads_;
  std::unordered_map<std::string, trellisnet::ClientId> fileSources_;
  std::unordered_set<std::string> forcedDownloads_;
  int64_t meteredSizeLimit_ = kDefaultMeteredSizeLimit;
  PeerSet downloadingFrom_;
  PeerSet uploadingTo_;
  std::unordered_map<trellisnet::ClientId, PeerEntry, trellisnet::ClientIdHash> peers_;
};
