// Uploads: what this client serves its peers. It answers a peer's question
// which of its Pending files this client holds (1100, answered by 1101),
// hands the network layer the copy a peer requests (2000, answered by a 2001
// send order), asks every peer to fetch from this client (1102), and keeps
// the peers that are expected to fetch from it until they say they are done
// (1103) or go.
//
// The store, the network and the peer table must outlive the object. Host
// threads only, like the rest of the engine's state.
#pragma once

#include <unordered_set>

#include "content/content_store.h"
#include "net/platform/client_id.h"
#include "sync/peer_table.h"
#include "sync/sync_network.h"

namespace trellisproto::proto {
class RequestFileExistanceMessage;
class RequestFileTransferMessage;
}  // namespace trellisproto::proto

namespace trellis::sync {

class Uploads {
 public:
  Uploads(content::ContentStore& store, SyncNetwork& network, const PeerTable& peers);
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // Offers the requested files held here in the version asked for, within
  // the peer's transfer size limit (unless forced); a peer offered a file is
  // expected to fetch from this client.
  void onRequestFileExistance(const trellisproto::proto::RequestFileExistanceMessage& request,
                              const trellisnet::ClientId& sender);
  // Hands the network layer the copy to stream for the request: its path,
  // or an empty one (the stream then aborts at once) when there is none to
  // send.
  void onRequestFileTransfer(const trellisproto::proto::RequestFileTransferMessage& request,
                             const trellisnet::ClientId& sender);
  // The peer has finished downloading from this client (1103).
  void onNotifyFinishedDownloadFiles(const trellisnet::ClientId& sender);
  // Asks every peer in the table to fetch from this client (1102).
  void requestPeersToDownload();

  // Whether some peer is expected to fetch from this client.
  bool isUploading() const { return !uploadingTo_.empty(); }

  // The peer's goodbye: it is expected to fetch nothing more.
  void forgetPeer(const trellisnet::ClientId& peer);

 private:
  content::ContentStore& store_;
  SyncNetwork& network_;
  const PeerTable& peers_;
  std::unordered_set<trellisnet::ClientId, trellisnet::ClientIdHash> uploadingTo_;
};

}  // namespace trellis::sync
