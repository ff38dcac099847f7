// MetadataExchange: the metadata exchange with every peer. It tells peers
// that this client's metadata changed (1001), asks a peer that told it so
// for the rows changed since its sync time (1002), answers such requests
// one page at a time per peer and database (1003, built in
// metadata_answers.cpp), and merges the answers it asked for into the
// store, within the sync log's bounds.
//
// One exchange between client A (database D) and its peer B: A sends 1001
// {D}; B asks 1002 {D, since = B's synctime for D, or 0}; A answers 1003 {D,
// time, the rows changed since}; B merges and stores time as its synctime
// for D. A page that leaves rows out is followed by A's 1001 again, so B's
// next 1002 asks for the rest.
//
// The store, the network and the peer table must outlive the object. Host
// threads only, like the rest of the engine's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content/content_store.h"
#include "net/platform/client_id.h"
#include "sync/peer_table.h"
#include "sync/sync_network.h"

namespace trellisproto::proto {
class NotifyUpdatedMetadataMessage;
class RequestUpdatedMetadataMessage;
class UpdatedMetadataMessage;
}  // namespace trellisproto::proto

namespace trellis::sync {

class MetadataExchange {
 public:
  // What onUpdatedMetadata adds to the results after a merge that changed
  // the database.
  static constexpr const char* kMetadataChanged = "METADATA";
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

  MetadataExchange(content::ContentStore& store, SyncNetwork& network, const PeerTable& peers);
  MetadataExchange(const MetadataExchange&) = delete;
  MetadataExchange& operator=(const MetadataExchange&) = delete;

  // Tells the peer that this client's metadata changed (1001).
  void sendNotifyUpdatedMetadata(const trellisnet::ClientId& peer);
  // The same for every peer in the table.
  void notifyPeersMetadataUpdated();

  // A peer's notification (1001): asks it for the rows changed since (one
  // request at a time per peer and database). Returns whether the
  // notification's database id was taken; the peer then counts as one this
  // client downloads from.
  bool onNotifyUpdatedMetadata(const trellisproto::proto::NotifyUpdatedMetadataMessage& message,
                               const trellisnet::ClientId& sender);
  // A peer's request (1002): answered with a page, or kept while the last
  // page to that peer and database still waits in its link's send queue.
  void onRequestUpdatedMetadata(const trellisproto::proto::RequestUpdatedMetadataMessage& message,
                                const trellisnet::ClientId& sender);
  // A peer's answer (1003): merged when this client asked for it, adding
  // kMetadataChanged to `results` when the merge changed the database.
  // Returns whether the sender's exchange is over (no request to it under
  // way), so that the pending files are asked about.
  bool onUpdatedMetadata(const trellisproto::proto::UpdatedMetadataMessage& message,
                         const trellisnet::ClientId& sender, std::vector<std::string>& results);
  // The peer's link has written what was queued: the requests kept meanwhile
  // are answered.
  void onQueueWritten(const trellisnet::ClientId& peer);

  // The peer's goodbye: its unanswered requests will never be answered, and
  // what was kept or logged for its link goes.
  void forgetPeer(const trellisnet::ClientId& peer);

 private:
  // The metadata requests (1002) to one peer for one database id.
  struct MetadataRequest {
    int awaited = 0;        // sent and not answered; an answer is merged only then
    bool inFlight = false;  // the last one sent is under way
    bool notified = false;  // a 1001 came while it was
    int64_t sentNs = 0;     // when the last one was sent (nowNanoseconds)
  };
  // Whether the sync log may take an answer for the database: it holds the
  // id already, has room, or gives up the entry named `displaced`.
  struct SyncLogRoom {
    bool allowed = false;
    bool isNew = false;
    std::string displaced;
  };

  // Whether a database id from the peer is short enough to keep; logs the
  // first refusal of each link.
  bool acceptDatabaseId(const trellisnet::ClientId& peer, const std::string& databaseId);
  SyncLogRoom syncLogRoomFor(const trellisnet::ClientId& peer, const std::string& databaseId);
  // Builds and sends the page answering a request (or an answer without rows
  // at `since` when the store cannot be read), then the notification the
  // page's end asks for.
  void answerMetadataRequest(const trellisnet::ClientId& sender, const std::string& databaseId,
                             int64_t since);
  // Notifies the peer again after a page whose rows left out lie ahead of
  // the clock, at most once per kAheadOfClockNotifyNs.
  void notifyAheadOfClock(const trellisnet::ClientId& peer);
  // Whether the last request is still under way: sent less than
  // kMetadataRequestTimeoutNs ago and not answered.
  bool metadataRequestInFlight(const MetadataRequest& asked) const;
  void sendMetadataRequest(const trellisnet::ClientId& peer, const std::string& databaseId,
                           MetadataRequest& asked);

  using PeerSet = std::unordered_set<trellisnet::ClientId, trellisnet::ClientIdHash>;

  content::ContentStore& store_;
  SyncNetwork& network_;
  const PeerTable& peers_;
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
};

}  // namespace trellis::sync
