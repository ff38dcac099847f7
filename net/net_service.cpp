/*
 * Carries work between the host's threads and the network thread: calls from outside store state
 * under serviceMutex_ or post a closure, which runs once init() has started the event loop's
 * thread. An outgoing record passes from send() through outgoingQueue_ and drainOutgoing() to
 * forwardToPeer(), while peerQueues_ counts its bytes first as queued and then as held by links.
 * When both figures reach 0, a waiting notifyWhenWritten() is answered through postToSync(), the
 * path that also takes received records to the installed sink.
 */
#include "net/net_service.h"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "net/transport/temp_files.h"
#include "trellisproto/messages.h"

// The record crosses the C interface by value, so its layout is a contract with hosts built
// separately. Eight 8-byte fields without padding give 64 bytes; a field inserted or reordered
// stops the build here instead of making the library call the wrong pointer.
static_assert(sizeof(void*) == 8, "the callback record is laid out for 64-bit hosts");
static_assert(offsetof(NetServiceCallbacks, context) == 0);
static_assert(offsetof(NetServiceCallbacks, log) == 8);
static_assert(offsetof(NetServiceCallbacks, incomingAvailable) == 16);
static_assert(offsetof(NetServiceCallbacks, newConnection) == 24);
static_assert(offsetof(NetServiceCallbacks, connectionClosed) == 32);
static_assert(offsetof(NetServiceCallbacks, isOnMobileInternet) == 40);
static_assert(offsetof(NetServiceCallbacks, signupResult) == 48);
static_assert(offsetof(NetServiceCallbacks, signinResult) == 56);
static_assert(sizeof(NetServiceCallbacks) == 64);

namespace trellisnet {

namespace {

// Constant-initialised and trivially destroyed, so the default is in place
// before the sync layer's load-time initialiser installs its sink, and both
// outlive the static destructors that exit() runs beside the network thread.
class DroppingSink final : public SyncRecordSink {};
constinit DroppingSink droppingSink;
// Holds a valid sink at all times, since installing null puts droppingSink back; postToSync()
// therefore calls through it without a check. Atomic because the sink may be installed from
// another thread than the one that posts.
constinit std::atomic<SyncRecordSink*> syncSink{&droppingSink};

std::atomic<int> failingConstructions{0};
std::atomic<int> constructions{0};

}  // namespace

NetService& NetService::instance() {
  // A function-local static: its initialisation is thread-safe, and one that
  // throws leaves it uninitialised for the next call to try again.
  static NetService* const service = new NetService;
  return *service;
}

NetService::NetService()
    : resolver_(eventLoop_),
      authConnection_(*this, *this),
      connectionManager_(*this, *this, authConnection_),
      lanDiscovery_(*this, connectionManager_),
      relayRecovery_(timers_, RelayRecovery::Hooks{
                                  [this] {
                                    // Evaluated when the hook is called, not during construction,
                                    // so it sees the networking state of that moment.
                                    return networkingStarted_ &&
                                           connectionManager_.controlChannel().awaitsRelayInfo();
                                  },
                                  [this] { return authConnection_.isPending(); },
                                  [this] { authConnection_.startBackgroundSignin(); }}) {
  // Throwing here destroys the members already built and leaves the static in instance() unset.
  // With a count of 2, the next two calls of instance() throw and the third succeeds; only that
  // one reaches the constructions counter.
  if (failingConstructions.load() > 0) {
    --failingConstructions;
    throw std::runtime_error("NetService construction failed (test)");
  }
  ++constructions;
}

// Never runs for the instance (it is never destroyed).
NetService::~NetService() = default;

void NetService::init(std::string info1, std::string info2, std::string info3,
                      std::string directory) {
  std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
  description_.info1 = std::move(info1);
  // Plain concatenation: "/data" becomes "/data/incoming/". The result ends in a slash.
  incomingDirectory_ = directory + kIncomingSubdirectory;
  // Must look at info2 before the next line moves it away.
  description_.workstation = info2.find("Windows") != std::string::npos;
  description_.info2 = std::move(info2);
  description_.info3 = std::move(info3);
  // A later call ends here, having replaced only the description and the directory.
  if (threadsStarted_) return;
  // Before anything of this process can write there: what a process that
  // ended in the middle of a transfer left would otherwise stay for good.
  const int removed = removeLeftoverTempFiles(incomingDirectory_);
  if (removed > 0) {
    logMessage(
        formatString("Removed %d temporary files left in %s", removed, incomingDirectory_.c_str()));
  }
  eventLoopThread_ = std::thread([this] { eventLoop_.run(); });
  eventLoop_.post([] { logMessage("net event queue started"); });
  resolver_.start();
  threadsStarted_ = true;
}

void NetService::setCallbacks(const NetServiceCallbacks& callbacks) {
  std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
  callbacks_ = callbacks;
  // Done while serviceMutex_ is still held, so two hosts' threads calling at once cannot leave
  // callbacks_ from one call and the log sink from the other.
  setLogSink(callbacks.context, callbacks.log);
}

NetServiceCallbacks NetService::getCallbacks() const {
  std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
  return callbacks_;
}

ClientDescription NetService::clientDescription() const {
  std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
  return description_;
}

std::string NetService::incomingDirectory() const {
  std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
  return incomingDirectory_;
}

bool NetService::isOnMobileInternet() {
  const NetServiceCallbacks callbacks = getCallbacks();
  // A host without this callback counts as not being on mobile internet.
  return callbacks.isOnMobileInternet != nullptr && callbacks.isOnMobileInternet(callbacks.context);
}

void NetService::notifyIncomingAvailable() {
  const NetServiceCallbacks callbacks = getCallbacks();
  if (callbacks.incomingAvailable != nullptr) callbacks.incomingAvailable(callbacks.context);
}

// --- The outgoing queue

void NetService::send(OutgoingMessage&& message) {
  // Measured before the record is moved into the queue, and kept beside it so that the drain later
  // subtracts exactly what was added here.
  const int64_t bytes = queuedRecordBytes(message);
  std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
  const bool wasEmpty = outgoingQueue_.empty();
  peerQueues_[message.peer].inOutgoingQueue += bytes;
  outgoingQueue_.push_back(QueuedRecord{std::move(message), bytes});
  if (!wasEmpty) return;
  // A drain that finds the queue empty stops, so exactly one is posted for
  // every time the queue turns non-empty.
  ++drainsPosted_;
  eventLoop_.post([this] { drainOutgoing(); });
}

void NetService::sendFile(OutgoingMessage&& message) { send(std::move(message)); }

void NetService::expectFile(const ClientId& peer, const std::string& fileId, int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
  expectedFiles_.add(peer, fileId, size);
}

std::optional<int64_t> NetService::takeExpectedFile(const ClientId& peer,
                                                    const std::string& fileId) {
  std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
  return expectedFiles_.take(peer, fileId);
}

void NetService::forgetExpectedFiles(const ClientId& peer) {
  std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
  expectedFiles_.forget(peer);
}

void NetService::dropExpectedFile(const ClientId& peer, const std::string& fileId) {
  std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
  expectedFiles_.dropNewest(peer, fileId);
}

// Takes one record at a time and holds the lock only for the pop, so senders can queue more while
// a record is being forwarded. A send during the forwarding of the last record finds the queue
// empty and posts a second drain; this loop still takes that record, and the second drain finds
// nothing to forward.
void NetService::drainOutgoing() {
  for (;;) {
    QueuedRecord queued;
    {
      std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
      if (outgoingQueue_.empty()) {
        lanDiscovery_.resetAnnounceInterval();
        return;
      }
      queued = std::move(outgoingQueue_.front());
      outgoingQueue_.pop_front();
    }
    // Copied now because the record, and its peer with it, is moved away before the figures are
    // adjusted.
    const ClientId peer = queued.record.peer;
    // The link counts the record before the queue lets go of it, so the
    // peer's figure never drops to 0 on the way.
    forwardToPeer(std::move(queued.record));
    bool due = false;
    {
      std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
      // Say a record counts 100 bytes and its link reports 100: the figures (queue, links) go from
      // 100/0 to 100/100 during forwarding, then to 0/100 here, and to 0/0 once the link reports
      // the bytes written. If no link took the record, they reach 0/0 here and the notice may be
      // due at once.
      due = adjustPeerQueue(peer, -queued.bytes, 0);
    }
    if (due) postQueueWritten(peer);
  }
}

int64_t NetService::queuedBytes(const ClientId& peer) const {
  std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
  // Uses find, as operator[] would leave an empty entry behind for every peer asked about.
  const auto it = peerQueues_.find(peer);
  return it == peerQueues_.end() ? 0 : it->second.inOutgoingQueue + it->second.onLinks;
}

void NetService::notifyWhenWritten(const ClientId& peer) {
  eventLoop_.post([this, peer] {
    bool due = false;
    {
      std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
      // Creates the entry if needed, because adjustPeerQueue() ignores an unknown peer when both
      // changes are 0. For an idle peer the fresh 0/0 entry is then erased at once and the notice
      // is due.
      PeerQueue& queue = peerQueues_[peer];
      queue.notifyWhenEmpty = true;
      due = adjustPeerQueue(peer, 0, 0);
    }
    if (due) postQueueWritten(peer);
  });
}

void NetService::onQueuedBytesChanged(const ClientId& peer, int64_t delta) {
  bool due = false;
  {
    std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
    due = adjustPeerQueue(peer, 0, delta);
  }
  if (due) postQueueWritten(peer);
}

// Both amounts are signed changes, not totals. The caller must hold serviceMutex_ and, on true,
// post the notice after releasing it.
bool NetService::adjustPeerQueue(const ClientId& peer, int64_t inQueue, int64_t onLinks) {
  auto it = peerQueues_.find(peer);
  if (it == peerQueues_.end()) {
    if (inQueue == 0 && onLinks == 0) return false;
    it = peerQueues_.emplace(peer, PeerQueue{}).first;
  }
  PeerQueue& queue = it->second;
  queue.inOutgoingQueue += inQueue;
  queue.onLinks += onLinks;
  if (queue.inOutgoingQueue != 0 || queue.onLinks != 0) return false;
  // Read before the erase, which ends the life of the entry that queue refers to. Erasing also
  // clears the request, so several requests made before this point give a single notice.
  const bool due = queue.notifyWhenEmpty;
  peerQueues_.erase(it);
  return due;
}

void NetService::postQueueWritten(const ClientId& peer) {
  // Outside serviceMutex: the sync engine's queue mutex comes before it.
  postToSync(OutgoingMessage(peer, trellisproto::MSG_SYNC_LAYER_QUEUE_WRITTEN, nullptr));
}

void NetService::forwardToPeer(OutgoingMessage&& message) {
  // A record that fails must not end the drain: the records behind it would
  // wait for a drain that no later send posts (the queue is not empty).
  try {
    if (peerSender_) {
      peerSender_(std::move(message));
    } else {
      connectionManager_.sendToPeer(std::move(message));
    }
  } catch (const std::exception& e) {
    // The failed record is lost, but the drain still subtracts its queued bytes afterwards, so a
    // waiting notice is not held up by it.
    logError(std::string("Could not hand a message to its peer: ") + e.what());
  }
}

int NetService::drainsPostedForTesting() const {
  std::lock_guard<std::recursive_mutex> lock(serviceMutex_);
  return drainsPosted_;
}

// --- Notifications and the sync engine's seam

void SyncRecordSink::post(OutgoingMessage&& record) {
  // Taking the record over frees its message on return. A file receipt also names a file on disk,
  // which no one would collect once the receipt is dropped, so that file is deleted too.
  OutgoingMessage dropped = std::move(record);
  if (dropped.type != trellisproto::MSG_FILE_TRANSFER || dropped.message == nullptr) return;
  const auto* receipt =
      dynamic_cast<const trellisproto::proto::FileTransferMessage*>(dropped.message.get());
  // The cast gives null when the message is of another class than its type number suggests; such a
  // record is dropped without touching the disk.
  if (receipt != nullptr && receipt->has_path() && !receipt->path().empty()) {
    deleteFile(receipt->path());
  }
}

void NetService::installSyncRecordSink(SyncRecordSink* sink) {
  syncSink.store(sink != nullptr ? sink : &droppingSink);
}

void NetService::postToSync(OutgoingMessage&& record) { syncSink.load()->post(std::move(record)); }

void NetService::notifyNewConnection(const PeerToPeerConnection& link, const std::string& info1,
                                     const std::string& info2, bool workstation) {
  const NetServiceCallbacks callbacks = getCallbacks();
  if (callbacks.newConnection == nullptr) return;
  // The hexadecimal id is a temporary that lives until this call returns, so a host that wants to
  // keep the text must copy it during the callback.
  callbacks.newConnection(callbacks.context, link.peerId().toHexString().c_str(), info1.c_str(),
                          info2.c_str(), link.mobile(), link.isRelayed(), workstation);
}

void NetService::notifyConnectionClosed(const PeerToPeerConnection& link) {
  const NetServiceCallbacks callbacks = getCallbacks();
  if (callbacks.connectionClosed != nullptr) {
    callbacks.connectionClosed(callbacks.context, link.peerId().toHexString().c_str());
  }
  if (link.isRelayed()) return;
  lanDiscovery_.resetAnnounceInterval();
  connectionManager_.sendUserActive();
}

void NetService::userActionOccurred() {
  // Posted because discovery and the manager belong to the network thread, while this is called
  // from a host thread.
  eventLoop_.post([this] {
    lanDiscovery_.resetAnnounceInterval();
    connectionManager_.sendUserActive();
    connectionManager_.pingIdleConnections();
  });
}

// Replaces the remaining count instead of adding to it, so 0 cancels failures still outstanding.
void NetService::failConstructionsForTesting(int count) { failingConstructions.store(count); }

int NetService::constructionsForTesting() { return constructions.load(); }

}  // namespace trellisnet
