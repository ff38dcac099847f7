// SyncRecordSink: where the network service hands the sync engine the
// records the peer side receives for it (PeerLinkEvents::postToSync):
// messages, welcomes, goodbyes, file receipts, and the queue-written records
// of NetService::notifyWhenWritten.
//
// The sync engine lies above the network layer, which includes nothing of
// it: the engine installs its sink with NetService::installSyncRecordSink
// while the library loads (sync/wiring.cpp), before any export can run.
// Until then, and in a program that links the network layer without the
// engine, this class's own post is the sink.
#pragma once

#include "net/transport/outgoing_message.h"

namespace trellisnet {

class SyncRecordSink {
 public:
  // Takes the record over. Runs on the network thread; must not throw. This
  // class's own drops the record, deleting the temporary file a successful
  // file receipt (2001 with a path) hands over, so that nothing piles up in
  // the incoming directory.
  virtual void post(OutgoingMessage&& record);

 protected:
  // Never deleted through this class: an installed sink lives for the rest
  // of the process.
  ~SyncRecordSink() = default;
};

}  // namespace trellisnet
