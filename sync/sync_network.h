// SyncNetwork: what the sync engine needs of the network service, behind
// one seam so that tests can record it.
//
// The engine never calls the network service directly: every message to a
// peer, every file send order and every incoming-available notification go
// through syncNetwork(), which is the network service unless a test has
// installed a fake.
//
// Threads: send, sendFile, expectFile and incomingDirectory are called on host threads (inside the
// sync and content exports); notifyIncomingAvailable on the network thread, from SyncService::post
// while the queue mutex is held. None of them blocks on the network.
#pragma once

#include <cstdint>
#include <string>

#include "net/platform/client_id.h"
#include "net/transport/outgoing_message.h"

namespace trellis::sync {

class SyncNetwork {
 public:
  virtual ~SyncNetwork() = default;

  // Takes the record over and queues it for its peer's link; the caller's
  // record is left empty. A record for a peer without a usable link is
  // logged and dropped by the network layer.
  virtual void send(trellisnet::OutgoingMessage&& message) = 0;
  // The same for a 2001 send order: the link streams the file at the
  // order's path, or aborts the stream at once when it cannot be read.
  virtual void sendFile(trellisnet::OutgoingMessage&& message) = 0;
  // Raises the host's incoming-available callback.
  virtual void notifyIncomingAvailable() = 0;
  // Registers a file the engine is about to request from `peer` (before the
  // request is sent): the peer's link accepts a streamed file only for a
  // registration from that peer, and no more than `size` bytes of it.
  virtual void expectFile(const trellisnet::ClientId& peer, const std::string& fileId,
                          int64_t size) = 0;
  // Bytes of what send() queued for `peer` that its link has not written to
  // the socket yet; 0 when the peer has no link. Any thread.
  virtual int64_t queuedBytes(const trellisnet::ClientId& peer) const = 0;
  // Once queuedBytes(peer) is 0 (at once when it is, or when the peer has no
  // link), one record {peer, MSG_SYNC_LAYER_QUEUE_WRITTEN, no message}
  // reaches the engine's queue; several calls before that give one record.
  // A link that closes meanwhile posts its goodbye as always, and the record
  // may or may not follow.
  virtual void notifyWhenWritten(const trellisnet::ClientId& peer) = 0;
  // Where received files and long messages are spooled (trellis_init's
  // directory and "/incoming/"); "" before trellis_init.
  virtual std::string incomingDirectory() const = 0;
};

// The engine's network: every call goes to the seam installed at that
// moment, else to the network service. One object for the process, never
// destroyed, so it may be kept.
SyncNetwork& syncNetwork();

// Test seam: replaces the network service until called again with null. The
// object must outlive its installation.
void setSyncNetworkForTesting(SyncNetwork* network);

}  // namespace trellis::sync
