// SyncService: the sync engine, one process-wide object.
//
// It keeps this client's content store in step with the other clients of
// the account that are connected as peers. The network layer hands it what
// the peers send (post, on the network thread); the host drains that queue
// with trellis_continueSync (continueSync, on a host thread), which runs the
// handlers below and returns what the host should react to: "METADATA" when
// a merge changed the database, and the id of each file whose download
// finished. The content store calls the entry points
// notifyContentChanged after every committed change of files or labels,
// requeryConnections after storage was shrunk or unshrunk, and
// setMeteredSizeLimit from trellis_configure; each of them only acts on the
// peers in the peer table, so while it is empty they do nothing.
//
// Messages go out through syncNetwork() (sync_network.h).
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
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/platform/client_id.h"
#include "net/transport/outgoing_message.h"
#include "sync/download_sources.h"
#include "sync/peer_table.h"
#include "sync/pending_files.h"

namespace trellisproto::proto {
class FileExistanceMessage;
class FileTransferMessage;
class NotifyUpdatedMetadataMessage;
class RequestFileExistanceMessage;
class RequestFileTransferMessage;
class RequestUpdatedMetadataMessage;
class SyncLayerWelcomeMessage;
class UpdatedMetadataMessage;
}  // namespace trellisproto::proto

class SyncService {
 public:
  // Records one continueSync call handles at most.
  static constexpr int kMaxRecordsPerCall = 100;
  // What continueSync reports after a merge that changed the database.
  static constexpr const char* kMetadataChanged = "METADATA";
  // The download window: no further file is requested while more than
  // kDownloadWindowBytes or more than kDownloadWindowFiles are outstanding
  // (so the request that fills it still goes out).
  static constexpr int64_t kDownloadWindowBytes = 1'000'000;
  static constexpr size_t kDownloadWindowFiles = 100;
  // Files of the previous download list that were offered and not yet
  // requested, kept at the front of the next one, at most.
  static constexpr size_t kMaxCarriedDownloads = 200'000;
  // A peer is notified again for rows ahead of the clock at most this often.
  static constexpr int64_t kAheadOfClockNotifyNs = int64_t{10} * 1'000'000'000;
  // A metadata request unanswered this long no longer holds back the next
  // one (its answer, should it still come, is merged).
  static constexpr int64_t kMetadataRequestTimeoutNs = int64_t{60} * 1'000'000'000;
  // Longest database id taken from a peer (ours are 32 characters).
  static constexpr size_t kMaxDatabaseIdBytes = 64;
  // Database ids one peer may have requests for at once.
  static constexpr size_t kMaxAwaitedDatabaseIds = 16;
  // Database ids one link may add to the sync log.
  static constexpr int kMaxNewDatabaseIdsPerLink = 16;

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

  void notifyPeersMetadataUpdated();
  void queryAllConnections();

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
  SyncService() = default;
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

  // Metadata exchange (metadata_exchange.cpp).
  void sendNotifyUpdatedMetadata(const trellisnet::ClientId& peer);
  void onNotifyUpdatedMetadata(const trellisproto::proto::NotifyUpdatedMetadataMessage& message,
                               const trellisnet::ClientId& sender);
  void onRequestUpdatedMetadata(const trellisproto::proto::RequestUpdatedMetadataMessage& message,
                                const trellisnet::ClientId& sender);
  void onUpdatedMetadata(const trellisproto::proto::UpdatedMetadataMessage& message,
                         const trellisnet::ClientId& sender, std::vector<std::string>& results);
  // Whether a database id from the peer is short enough to keep; logs the
  // first refusal of each link.
  bool acceptDatabaseId(const trellisnet::ClientId& peer, const std::string& databaseId);
  // Whether the sync log may take an answer for the database: it holds the
  // id already, has room, or gives up the entry named `displaced`.
  struct SyncLogRoom {
    bool allowed = false;
    bool isNew = false;
    std::string displaced;
  };
  SyncLogRoom syncLogRoomFor(const trellisnet::ClientId& peer, const std::string& databaseId);
  // Builds and sends the page answering a request (or an answer without rows
  // at `since` when the store cannot be read), then the notification the
  // page's end asks for.
  void answerMetadataRequest(const trellisnet::ClientId& sender, const std::string& databaseId,
                             int64_t since);
  // The peer's link has written what was queued: the requests kept meanwhile
  // are answered.
  void onQueueWritten(const trellisnet::ClientId& peer);
  // Notifies the peer again after a page whose rows left out lie ahead of
  // the clock, at most once per kAheadOfClockNotifyNs.
  void notifyAheadOfClock(const trellisnet::ClientId& peer);
  // The metadata requests (1002) to one peer for one database id.
  struct MetadataRequest {
    int awaited = 0;        // sent and not answered; an answer is merged only then
    bool inFlight = false;  // the last one sent is under way
    bool notified = false;  // a 1001 came while it was
    int64_t sentNs = 0;     // when the last one was sent (nowNanoseconds)
  };
  // Whether the last request is still under way: sent less than
  // kMetadataRequestTimeoutNs ago and not answered.
  bool metadataRequestInFlight(const MetadataRequest& asked) const;
  void sendMetadataRequest(const trellisnet::ClientId& peer, const std::string& databaseId,
                           MetadataRequest& asked);

  // Download scheduling (download_scheduling.cpp).
  // Asks one peer which of this client's pending files it holds, starting
  // after `after`; the list becomes pendingDownloads_. Returns where the
  // next request continues (none when this one reached the end).
  std::optional<PendingCursor> requestFileExistance(const trellisnet::ClientId& peer, bool forced,
                                                    const std::optional<PendingCursor>& after);
  void onRequestFileExistance(const trellisproto::proto::RequestFileExistanceMessage& request,
                              const trellisnet::ClientId& sender);
  void onFileExistance(const trellisproto::proto::FileExistanceMessage& offer,
                       const trellisnet::ClientId& sender);
  // Requests files of pendingDownloads_ from their sources while the window
  // has room, then dismisses (1103) every peer that is the source of none.
  void scheduleDownloads();

  // Serving and completing transfers (file_transfers.cpp).
  void onRequestFileTransfer(const trellisproto::proto::RequestFileTransferMessage& request,
                             const trellisnet::ClientId& sender);
  // A receipt report (2001) and the peer it came from.
  struct ReceiptReport {
    const trellisproto::proto::FileTransferMessage* report;
    trellisnet::ClientId sender;
  };
  // Handles a run of receipt reports, in queue order: each one's source and
  // window entry go, then one transaction places every file that came, their
  // ids are reported in the same order and the scheduler runs once.
  void onFileTransfersFinished(const std::vector<ReceiptReport>& reports,
                               std::vector<std::string>& results);

  // A file requested from a peer (2000) and not yet received from it: the
  // version asked for and its size then.
  struct RequestedTransfer {
    trellisnet::ClientId peer;
    std::string fileId;
    int64_t mtime = 0;
    int64_t size = 0;
  };
  // Takes the oldest record of (peer, id) out of transfers_.
  std::optional<RequestedTransfer> takeRequestedTransfer(const trellisnet::ClientId& peer,
                                                         const std::string& fileId);

  using PeerSet = std::unordered_set<trellisnet::ClientId, trellisnet::ClientIdHash>;

  std::recursive_mutex queueMutex_;  // guards incoming_, nothing else
  std::deque<trellisnet::OutgoingMessage> incoming_;
  std::unordered_set<std::string> requestedFiles_;
  int64_t bytesInFlight_ = 0;
  // The files of the last existence request sent, in its order.
  std::vector<std::string> pendingDownloads_;
  // Every file of pendingDownloads_ before this index has no source or is
  // requested: scheduleDownloads starts there. Back to 0 whenever a file may
  // have gained a source or left the window.
  size_t scheduledPrefix_ = 0;
  DownloadSources fileSources_;
  // Where the next file-existence request continues, ordinary and forced.
  std::optional<PendingCursor> existanceCursor_;
  std::optional<PendingCursor> forcedExistanceCursor_;
  // The last ordinary request listed only part of the Pending files.
  bool lastRequestCut_ = false;
  // The Pending rows the last request read, and those read by the requests
  // since an offer last gave a file a source.
  int64_t lastRequestScanned_ = 0;
  int64_t unsourcedScanned_ = 0;
  bool lastRequestForced_ = false;
  // The number of files the last request to each peer listed, and the
  // requests each peer has not answered yet.
  std::unordered_map<trellisnet::ClientId, int, trellisnet::ClientIdHash> existanceAsked_;
  std::unordered_map<trellisnet::ClientId, int, trellisnet::ClientIdHash> existanceAwaited_;
  // queryAllConnections runs once at the end of the continueSync call.
  bool queryWanted_ = false;
  std::unordered_set<std::string> forcedDownloads_;
  PeerSet downloadingFrom_;
  PeerSet uploadingTo_;
  PeerTable peers_;
  // The metadata requests (1002) sent to each peer, per database id. Only
  // an answer this device asked for is merged: the merge records the
  // answer's time under the database id it names, so an answer under
  // another id would move that database's sync time past rows it never
  // sent. At most one is under way per peer and id.
  std::unordered_map<trellisnet::ClientId, std::unordered_map<std::string, MetadataRequest>,
                     trellisnet::ClientIdHash>
      metadataRequests_;
  // The pages sent to each peer, per database id, that may still wait in
  // its link's send queue, each with the `since` of the latest request kept
  // meanwhile.
  std::unordered_map<trellisnet::ClientId, std::unordered_map<std::string, std::optional<int64_t>>,
                     trellisnet::ClientIdHash>
      queuedPages_;
  // Peers whose link has had a refusal logged, by kind: an over-long id,
  // too many awaited ids, a full sync log.
  PeerSet refusedLongIds_;
  PeerSet refusedAwaitedIds_;
  PeerSet refusedSyncLogIds_;
  // The database ids each link has added to the sync log.
  std::unordered_map<trellisnet::ClientId, int, trellisnet::ClientIdHash> newSyncLogIds_;
  // When each database id of the sync log was last merged in this process
  // (nowNanoseconds); an id without an entry counts as merged long ago.
  std::unordered_map<std::string, int64_t> syncLogMerged_;
  // When each peer was last notified again for rows ahead of the clock
  // (nowNanoseconds).
  std::unordered_map<trellisnet::ClientId, int64_t, trellisnet::ClientIdHash> aheadOfClockNotified_;
  // Every file request sent and not yet answered by a receipt, oldest first.
  // Only a receipt matching one installs content: any peer could otherwise
  // send a file for any Pending id. Kept through the window's resets; a
  // peer's records go at its goodbye.
  std::deque<RequestedTransfer> transfers_;
};
