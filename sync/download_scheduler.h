// DownloadScheduler: getting this client's Pending files from its peers. It
// asks every peer which of them it holds (1100, one part of the Pending
// files per round), records the best source of each file offered (1101),
// requests files (2000) within the download window, places the files of the
// receipts (2001) that answer its requests, and tells a peer that is the
// source of none any more that downloading from it is over (1103). Forced
// downloads are exempt from the size limits until they arrive.
//
// The store, the network and the peer table must outlive the object. Host
// threads only, like the rest of the engine's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content/content_store.h"
#include "net/platform/client_id.h"
#include "sync/download_sources.h"
#include "sync/peer_table.h"
#include "sync/pending_files.h"
#include "sync/sync_network.h"

namespace trellisproto::proto {
class FileExistanceMessage;
class FileTransferMessage;
}  // namespace trellisproto::proto

namespace trellis::sync {

class DownloadScheduler {
 public:
  // The download window: no further file is requested while more than
  // kDownloadWindowBytes or more than kDownloadWindowFiles are outstanding
  // (so the request that fills it still goes out).
  static constexpr int64_t kDownloadWindowBytes = 1'000'000;
  static constexpr size_t kDownloadWindowFiles = 100;
  // Files of the previous download list that were offered and not yet
  // requested, kept at the front of the next one, at most.
  static constexpr size_t kMaxCarriedDownloads = 200'000;

  DownloadScheduler(content::ContentStore& store, SyncNetwork& network, const PeerTable& peers);
  DownloadScheduler(const DownloadScheduler&) = delete;
  DownloadScheduler& operator=(const DownloadScheduler&) = delete;

  // Asks every peer in the table about the same part of the Pending files
  // (the next round continues after it), logging each peer's flags.
  void queryAllConnections();
  // Has queryAllConnections run once the caller's pass is over (it costs a
  // statement over every Pending file); queryWanted() says whether it was
  // asked for since it last ran.
  void queryLater() { queryWanted_ = true; }
  bool queryWanted() const { return queryWanted_; }

  // The peer asks this client to fetch from it (1102): it is asked about
  // the Pending files with the forced ones exempt from the size limits.
  void onRequestDownloadFiles(const trellisnet::ClientId& sender);
  void onFileExistance(const trellisproto::proto::FileExistanceMessage& offer,
                       const trellisnet::ClientId& sender);
  // A receipt report (2001) and the peer it came from.
  struct ReceiptReport {
    const trellisproto::proto::FileTransferMessage* report;
    trellisnet::ClientId sender;
  };
  // Handles a run of receipt reports, in queue order: each one's source and
  // window entry go, then one transaction places every file that came, their
  // ids are added to `results` in the same order and the scheduler runs once.
  void onFileTransfersFinished(const std::vector<ReceiptReport>& reports,
                               std::vector<std::string>& results);

  // Makes the files wanted again (Unloaded ones become Pending), exempts
  // them from the size limits until they arrive, and queries every peer.
  void forceDownload(std::vector<std::string> ids);

  // The peer has told this client of metadata to fetch: it counts as one
  // downloaded from until it is dismissed.
  void markDownloadingFrom(const trellisnet::ClientId& peer) { downloadingFrom_.insert(peer); }
  // Whether some peer is still being downloaded from.
  bool isDownloading() const { return !downloadingFrom_.empty(); }

  // The peer's goodbye: every source naming it goes, with its unanswered
  // requests and its share of the download window.
  void forgetPeer(const trellisnet::ClientId& peer);

 private:
  // Asks one peer which of this client's pending files it holds, starting
  // after `after`; the list becomes pendingDownloads_. Returns where the
  // next request continues (none when this one reached the end).
  std::optional<PendingCursor> requestFileExistance(const trellisnet::ClientId& peer, bool forced,
                                                    const std::optional<PendingCursor>& after);
  // Requests files of pendingDownloads_ from their sources while the window
  // has room, then dismisses (1103) every peer that is the source of none.
  void scheduleDownloads();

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

  content::ContentStore& store_;
  SyncNetwork& network_;
  const PeerTable& peers_;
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
  // queryAllConnections runs once at the end of the caller's pass.
  bool queryWanted_ = false;
  std::unordered_set<std::string> forcedDownloads_;
  std::unordered_set<trellisnet::ClientId, trellisnet::ClientIdHash> downloadingFrom_;
  // Every file request sent and not yet answered by a receipt, oldest first.
  // Only a receipt matching one installs content: any peer could otherwise
  // send a file for any Pending id. Kept through the window's resets; a
  // peer's records go at its goodbye.
  std::deque<RequestedTransfer> transfers_;
};

}  // namespace trellis::sync
