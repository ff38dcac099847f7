// SyncService: the sync engine, one process-wide object.
//
// It keeps this client's content store in step with the other clients of
// the account that are connected as peers. The network layer hands it what
// the peers send (post, on the network thread); the host drains that queue
// with trellis_continueSync (continueSync, on a host thread), which hands
// each record to the owner of its concern and returns what the host should
// react to: "METADATA" when a merge changed the database, and the id of each
// file whose download finished. The content store calls the entry points
// notifyContentChanged after every committed change of files or labels,
// requeryConnections after storage was shrunk or unshrunk, and
// setMeteredSizeLimit from trellis_configure; each of them only acts on the
// peers in the peer table, so while it is empty they do nothing.
//
// The owners, each with its own state: PeerTable (peer_table.h), the
// MetadataExchange (metadata_exchange.h), the DownloadScheduler
// (download_scheduler.h) and Uploads (uploads.h). SyncService keeps the
// queue, the dispatch, the welcome (which fills the peer table) and the
// goodbye (which calls every owner's forgetPeer, then queries the peers
// left). The owners work on the store and the network they are given, so a
// test can build one on a store of its own; the process-wide object gives
// them ContentStore::instance() and syncNetwork() (sync_network.h).
//
// Threads: instance() and post() may be called from any thread (the object
// is created exactly once, on first use, and never destroyed, since the
// network threads may still reach it while exit() runs). queueMutex_ guards
// the incoming queue and nothing else; everything else runs on host threads,
// one call at a time, as the host makes its content and sync calls.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "content/content_store.h"
#include "net/platform/client_id.h"
#include "net/transport/outgoing_message.h"
#include "sync/download_scheduler.h"
#include "sync/metadata_exchange.h"
#include "sync/peer_table.h"
#include "sync/uploads.h"

namespace trellisproto::proto {
class SyncLayerWelcomeMessage;
}  // namespace trellisproto::proto

namespace trellis::sync {

class SyncService {
 public:
  // Records one continueSync call handles at most.
  static constexpr int kMaxRecordsPerCall = 100;
  // What continueSync reports after a merge that changed the database.
  static constexpr const char* kMetadataChanged = MetadataExchange::kMetadataChanged;

  static SyncService& instance();
  // Test seam: brings the engine back to the state a process starts it in
  // (no peers, nothing queued, asked, requested or remembered; records still
  // queued are dropped, a receipt's file left where it is). Host thread;
  // nothing may post or call into the engine meanwhile.
  static void resetForTesting();

  // --- Entry points of the content store

  // Tells every connected peer that this client's metadata changed.
  static void notifyContentChanged();
  // Asks every connected peer again which pending files it can serve.
  static void requeryConnections();

  // Sets the size limit for transfers over metered links; a change is told to
  // every connected peer and the peers are queried again. Setting the value
  // already in force does nothing.
  void setMeteredSizeLimit(int64_t limit);
  int64_t meteredSizeLimit() const { return peers_.meteredSizeLimit(); }

  void notifyPeersMetadataUpdated() { metadata_.notifyPeersMetadataUpdated(); }
  void queryAllConnections() { downloads_.queryAllConnections(); }

  // --- The incoming queue

  // Takes one record from the network layer over, queues it and raises the
  // host's incoming-available callback, still under the queue mutex. Any
  // thread; the network thread posts every record it receives for the sync
  // engine here.
  void post(trellisnet::OutgoingMessage&& record);
  // The same for the network layer's sink (sync/wiring.cpp): never throws
  // (a record that cannot be queued is dropped, and the temporary file of a
  // receipt with it).
  static void postToInstance(trellisnet::OutgoingMessage&& record) noexcept;

  // Handles up to kMaxRecordsPerCall queued records, oldest first, each taken
  // under the queue mutex and handled without it, and returns what the
  // handlers reported, in their order. Records beyond the limit wait for the
  // next call. A record whose handler fails is logged and the pass goes on.
  std::vector<std::string> continueSync();

  // --- The peer table (peer_table.h)

  std::vector<trellisnet::ClientId> connectedPeerIds() const { return peers_.ids(); }
  bool shouldLimitTransfers(const trellisnet::ClientId& peer) const {
    return peers_.shouldLimitTransfers(peer);
  }
  int64_t transferSizeLimit(const trellisnet::ClientId& peer) const {
    return peers_.transferSizeLimit(peer);
  }
  bool isBetterSource(const trellisnet::ClientId& candidate,
                      const trellisnet::ClientId& current) const {
    return peers_.isBetterSource(candidate, current);
  }
  bool preferWorkstation(const trellisnet::ClientId& candidate,
                         const trellisnet::ClientId& current) const {
    return peers_.preferWorkstation(candidate, current);
  }

  // --- Forced downloads and status (forced_downloads.cpp)

  // Makes the files wanted again (Unloaded ones become Pending), exempts
  // them from the size limits until they arrive, and queries every peer.
  void forceDownload(std::vector<std::string> ids);
  // forceDownload of every Pending file outside "Folder/Trash", then asks
  // every peer to fetch from this client (1102).
  void forceSync();
  void requestPeersToDownload();
  // Whether some peer is still being downloaded from or uploaded to.
  bool isSyncingPendingFiles() const;

  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

 private:
  // On ContentStore::instance() and syncNetwork().
  SyncService();
  SyncService(content::ContentStore& store, SyncNetwork& network);
  ~SyncService() = default;

  // Runs the handler of the record's type (or drops a type without one).
  void dispatch(trellisnet::OutgoingMessage& record, std::vector<std::string>& results);
  // Handles a run of receipt reports (2001) taken from the queue together.
  void dispatchReceipts(std::vector<trellisnet::OutgoingMessage>& records,
                        std::vector<std::string>& results);

  // A welcome enters the peer into the table and is answered with this
  // client's notification; a goodbye forgets the peer everywhere and queries
  // the others.
  void onSyncLayerWelcome(const trellisproto::proto::SyncLayerWelcomeMessage& welcome,
                          const trellisnet::ClientId& sender);
  void onPeerGone(const trellisnet::ClientId& sender);

  content::ContentStore& store_;
  SyncNetwork& network_;
  std::recursive_mutex queueMutex_;  // guards incoming_, nothing else
  std::deque<trellisnet::OutgoingMessage> incoming_;
  PeerTable peers_;
  MetadataExchange metadata_;
  DownloadScheduler downloads_;
  Uploads uploads_;
};

}  // namespace trellis::sync
