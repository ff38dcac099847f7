// PeerLinkEvents: where the peer side of the network layer reports to.
//
// Peer links, their dispatch and the peer connection manager hand records to
// the sync engine and tell the host about peers coming and going through this
// interface; the network service implements it (tests implement it with
// recorders). Every call comes on the network thread.
#pragma once

#include <string>

#include "net/transport/outgoing_message.h"

namespace trellisnet {

class PeerToPeerConnection;

class PeerLinkEvents {
 public:
  virtual ~PeerLinkEvents() = default;

  // A received message, a welcome (1000), a goodbye (3000) or a file receipt
  // (2001) for the sync engine; ownership of the message passes. A receipt
  // that reports success hands over the temporary file its path names.
  virtual void postToSync(OutgoingMessage&& record) = 0;

  // `link` became the established link of its peer: the host's
  // new-connection callback. `info1` and `info2` are the peer's first two
  // description strings; the link's flags (relayed, mobile) are set.
  virtual void notifyNewConnection(const PeerToPeerConnection& link, const std::string& info1,
                                   const std::string& info2, bool workstation) = 0;

  // The peer of `link` is gone: the host's connection-closed callback (and,
  // for a link that is not relayed, the service's reaction to a lost LAN
  // link). The link may be deleted right after the call.
  virtual void notifyConnectionClosed(const PeerToPeerConnection& link) = 0;

  // The bytes a link holds in memory for `peer` (its queuedBytes) changed
  // by `delta`. Every link withdraws what it reported by the time it is
  // destroyed, so the sum over a peer's links is what they hold for it.
  virtual void onQueuedBytesChanged(const ClientId& peer, int64_t delta) {
    (void)peer;
    (void)delta;
  }
};

}  // namespace trellisnet
