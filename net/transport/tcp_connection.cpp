/*
 * Drives one encrypted connection from watcher and timer callbacks on the event loop. The first
 * writable event settles whether the connection stands; later ones let the writer send what the
 * queued senders produce. Readable events pull frames from the reader, and each passes the
 * identifier check, the nonce check and decryption before it is answered as a ping or pong or
 * given to the kind. Reads and writes renew `lastIoTime_`, from which the idle timer decides
 * between waiting, probing and tearing down. Closing goes through the kind to `reset()`, which
 * raises `generation_`; code that calls out to the kind compares it afterwards before touching the
 * connection again.
 */
#include "net/transport/tcp_connection.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/log.h"
#include "foundation/strings.h"
#include "net/platform/event_loop.h"
#include "trellisproto/message_type.h"

namespace trellisnet {

using trellisproto::kMessageTypeBytes;
using trellisproto::MessageType;

namespace {

// Atomic because the switches may be set on any thread while the network thread reads them.
std::atomic<bool> verboseIoLogging{false};
std::atomic<bool> pingLogging{false};

}  // namespace

void PacketBasedTcpConnection::setDiagnosticLogging(bool io, bool pings) {
  verboseIoLogging = io;
  pingLogging = pings;
}

PacketBasedTcpConnection::PacketBasedTcpConnection(NetContext& context, int32_t maxPacketSize)
    : context_(context),
      plaintext_(std::make_unique<PlaintextBuffer>(maxPacketSize)),
      readerClient_(*this),
      writerClient_(*this),
      reader_(readerClient_, static_cast<size_t>(maxPacketSize)),
      writer_(writerClient_, static_cast<size_t>(maxPacketSize)),
      writeWatcher_([this](int events) { onWritable(events); }),
      readWatcher_([this](int events) { onReadable(events); }) {
  TimerSource& timers = context.timers();
  connectTimer_ = timers.createTimer([this] {
    logVerbose("timed out");
    close(false);
  });
  // The cooldown of -1.0 makes this second call connect at once; passing the original cooldown
  // could delay it again.
  cooldownTimer_ =
      timers.createTimer([this] { connect(pendingAddress_, pendingPort_, pendingTimeout_, -1.0); });
  idleTimer_ = timers.createTimer([this] { updateIdleTimer(); });
  stallTimer_ = timers.createTimer([this] { onStallTimer(); });
}

// Virtual calls made from here reach this class, not the kind, whose part is already destroyed:
// `reset()` ends in the empty `onQueuedBytesChanged`.
PacketBasedTcpConnection::~PacketBasedTcpConnection() { reset(); }

NetEventLoop& PacketBasedTcpConnection::eventLoop() { return context_.eventLoop(); }

double PacketBasedTcpConnection::now() const { return context_.timers().now(); }

void PacketBasedTcpConnection::logError(const std::string& text) const {
  ::logError(describe() + ": " + text);
}

void PacketBasedTcpConnection::logVerbose(const std::string& text) const {
  logMessage(describe() + ": " + text);
}

// Closes from the event loop, so that the caller of connect or attach gets control back before the
// kind's loss handling runs. `alive` is tested first because `generation_` may only be read while
// the object exists. With generation 3 at posting, a reset in between makes it 4 and the closure
// does nothing.
void PacketBasedTcpConnection::postClose() {
  std::weak_ptr<int> alive = alive_;
  const uint64_t generation = generation_;
  eventLoop().post([this, alive, generation] {
    if (!alive.expired() && generation_ == generation) close(false);
  });
}

// The kind's close may already have connected again when this returns, so callers return without
// touching the connection's state.
void PacketBasedTcpConnection::teardown(const char* reason) {
  if (reason != nullptr) logError(reason);
  close(false);
}

void PacketBasedTcpConnection::connect(InternetAddress address, int32_t port, double timeoutSeconds,
                                       double cooldownSeconds) {
  active_ = true;
  const double start = now();
  // Example: with a cooldown of 5 seconds and the last attempt 2 seconds ago, the timer is armed
  // for 3. `lastConnectAttempt_` starts at -1, so a first connect is not delayed. While waiting,
  // the connection already counts as active, though no socket is open.
  if (cooldownSeconds > 0 && lastConnectAttempt_ > 0 &&
      start - lastConnectAttempt_ < cooldownSeconds) {
    pendingAddress_ = address;
    pendingPort_ = port;
    pendingTimeout_ = timeoutSeconds;
    const double delay = cooldownSeconds - (start - lastConnectAttempt_);
    logVerbose(formatString("Delaying connect for cooldown time of %0.3f seconds", delay));
    cooldownTimer_->arm(delay);
    return;
  }
  // Taken before the socket is opened, so an attempt that fails at once also starts a cooldown. A
  // delayed call returns above and leaves the time unchanged.
  lastConnectAttempt_ = start;
  outgoing_ = true;
  remoteAddress_ = address;
  if (!socket_.openTcp()) {
    postClose();
    return;
  }
  if (!socket_.setReuseAddress() || !socket_.setNonBlocking()) {
    postClose();
    return;
  }
  bool wouldBlock = false;
  // A connect that fails at once is closed by the posted closure, after this
  // call has started the watchers and the time-out.
  if (!socket_.connect(Endpoint{address, port}, wouldBlock) && !wouldBlock) postClose();
  startWatchers();
  connectTimer_->arm(timeoutSeconds);
}

// No connect time-out is armed, as the socket is already connected. With `outgoing_` false,
// `onReadable` takes frames even before the first writable event.
void PacketBasedTcpConnection::attachSocket(Socket&& socket, const Endpoint& peer) {
  active_ = true;
  outgoing_ = false;
  remoteAddress_ = peer.address;
  socket_ = std::move(socket);
  if (!socket_.isOpen() || !socket_.setReuseAddress() || !socket_.setNonBlocking()) {
    postClose();
    return;
  }
  startWatchers();
}

void PacketBasedTcpConnection::startWatchers() {
  // Every packet is written whole with one send: Nagle's algorithm would only
  // hold a packet's last segment back until the peer acknowledged the data
  // before it, stalling pings and small messages for a delayed ack. Its
  // failure costs latency, not correctness.
  socket_.setNoDelay();
  readWatcher_.start(eventLoop().loop(), socket_.descriptor(), IoWatcher::kRead);
  // Started even with nothing queued: the first writable event is what establishes the connection.
  writeWatcher_.start(eventLoop().loop(), socket_.descriptor(), IoWatcher::kWrite);
  lastActivity_ = now();
}

bool PacketBasedTcpConnection::send(OutgoingMessage&& message) {
  queueSender(
      std::make_unique<ProtobufMessageSender>(std::move(message), context_.incomingDirectory()));
  return true;
}

void PacketBasedTcpConnection::sendFunction(FunctionMessageSender::Function function) {
  queueSender(std::make_unique<FunctionMessageSender>(std::move(function)));
}

void PacketBasedTcpConnection::queueSender(std::unique_ptr<MessageSender> sender) {
  writer_.queue(std::move(sender));
  startWriting();
  lastActivity_ = now();
  pingInterval_ = kProgressTimeoutSeconds;
  queueChanged();
}

void PacketBasedTcpConnection::queueChanged() {
  watchStalledQueue();
  onQueuedBytesChanged();
}

// The clock starts when the queue first exceeds 64 MiB (67108864 bytes; exactly that many is still
// allowed) and is cleared once it no longer does. An active timer is left alone, since
// `onStallTimer` works out the remaining time itself.
void PacketBasedTcpConnection::watchStalledQueue() {
  if (!socket_.isOpen() || queuedBytes() <= kStalledQueueBytes) {
    stalledSince_ = lastByteWritten_ = -1.0;
    stallTimer_->stop();
    return;
  }
  if (stalledSince_ < 0) stalledSince_ = lastByteWritten_ = now();
  if (!stallTimer_->isActive()) {
    stallTimer_->arm(std::max(0.0, lastByteWritten_ + kStalledWriteSeconds - now()));
  }
}

// Example: the limit is passed at 100 s, so the timer fires at 110. If a byte was last written at
// 104, 4 seconds are left and it is armed again for 114. The queue size is tested anew because it
// may have shrunk since arming.
void PacketBasedTcpConnection::onStallTimer() {
  if (!socket_.isOpen() || queuedBytes() <= kStalledQueueBytes) {
    stalledSince_ = lastByteWritten_ = -1.0;
    return;
  }
  const double left = lastByteWritten_ + kStalledWriteSeconds - now();
  if (left > 0) {
    stallTimer_->arm(left);
    return;
  }
  teardown("Nothing written of a full send queue for 10 seconds -> teardown");
}

int64_t PacketBasedTcpConnection::queuedBytes() const {
  return writer_.queuedBytes() + heldBackBytes();
}

void PacketBasedTcpConnection::startWriting() {
  // Senders queued while no socket is open wait for the watchers that the
  // next connect or attach starts.
  if (writeWatcher_.isActive() || !socket_.isOpen()) return;
  writeWatcher_.start(eventLoop().loop(), socket_.descriptor(), IoWatcher::kWrite);
  // Renewed before the idle timer is updated: a queued sender ends the quiet state and the limit
  // drops to 10 seconds, which after a minute of silence would already have passed and torn the
  // link down.
  lastIoTime_ = now();
  updateIdleTimer();
  onWriteStateChanged();
}

// Reached only when a kind answers true in `sealsAhead()` without overriding this too.
SealParameters PacketBasedTcpConnection::nextSealParameters() {
  throw std::logic_error("This connection does not seal ahead");
}

bool PacketBasedTcpConnection::isQuiet() const {
  return !writer_.hasPacketInFlight() && !writer_.hasSenders() && reader_.empty() &&
         outstandingPings_ == 0;
}

void PacketBasedTcpConnection::pingIfIdle() {
  if (!socket_.isOpen() || !isQuiet()) return;
  lastActivity_ = now();
  pingInterval_ = kProgressTimeoutSeconds;
  sendPingOrPong(true);
}

double PacketBasedTcpConnection::idleSeconds() const { return now() - lastActivity_; }

// A ping counts as an awaited answer until a pong comes, so the connection is not quiet and the
// idle limit is 10 seconds. The message goes to the writer directly, because `queueSender` would
// count the probe as activity and shorten the ping interval again.
void PacketBasedTcpConnection::sendPingOrPong(bool ping) {
  if (ping) {
    addOutstandingPings(1);
    if (pingLogging) {
      logVerbose(
          formatString("Sending ping probe after %0.3f seconds of inactivity", pingInterval_));
    }
  }
  const MessageType type = ping ? trellisproto::MSG_PING : trellisproto::MSG_PONG;
  writer_.queue(std::make_unique<FunctionMessageSender>([type](PlaintextBuffer& buffer) {
    trellisproto::writeMessageType(buffer.payload(), type);
    buffer.length = static_cast<int32_t>(kMessageTypeBytes);
    return MessageSendStatus::SENT_LAST;
  }));
  startWriting();
}

// The interval grows with the time since the last activity. If that was at 0 s, a pong at 10 s
// gives 20, the next at 30 s gives 40, the next at 70 s gives 80, up to the kind's maximum.
void PacketBasedTcpConnection::updatePingInterval() {
  pingInterval_ = std::min(now() - lastActivity_ + kProgressTimeoutSeconds,
                           static_cast<double>(maxPingInterval()));
}

void PacketBasedTcpConnection::updateIdleTimer() {
  const double limit = isQuiet() ? pingInterval_ : kProgressTimeoutSeconds;
  // A timer due no later than the limit stays as it is, which spares re-arming on each read or
  // write. Firing early does no harm: it runs this function again. If the last progress was then 3
  // seconds ago with a limit of 10, it is armed for 7.
  if (idleTimer_->isActive() && idleTimer_->remaining() <= limit) return;
  idleTimer_->stop();
  const double deadline = lastIoTime_ + limit - now();
  if (deadline <= 0) {
    // The same expiry means different things: silence on a quiet link calls for a probe, while
    // silence with data queued, a frame partly read or an answer awaited means the link is stuck.
    if (isQuiet()) {
      sendPingOrPong(true);
    } else {
      teardown("Send/receive timeout -> teardown");
    }
    return;
  }
  idleTimer_->arm(deadline);
}

void PacketBasedTcpConnection::onReadable(int events) {
  if ((events & IoWatcher::kRead) == 0) return;
  // An outgoing connect is judged by its first writable event, which also
  // comes when it failed; reading first would report the failure as a
  // receive error.
  if (outgoing_ && !established_) return;
  // A kind that closes the connection while handling a packet ends this
  // read, also when it has connected again meanwhile.
  const uint64_t generation = generation_;
  while (socket_.isOpen() && generation_ == generation) {
    FrameReader::Frame frame;
    switch (reader_.next(socket_, frame)) {
      case FrameReader::Status::kFrame:
        if (!handleFrame(frame)) return;
        break;
      case FrameReader::Status::kWouldBlock:
        // Progress is noted once the received frames are handled, so a pong among them has already
        // been taken off the awaited answers when the idle limit is chosen.
        lastIoTime_ = now();
        updateIdleTimer();
        onWriteStateChanged();
        return;
      case FrameReader::Status::kPeerClosed:
        logVerbose("closed properly by the other side");
        close(false);
        return;
      case FrameReader::Status::kFailed:
        close(false);  // the socket layer has logged the failure
        return;
      case FrameReader::Status::kTooLarge:
        teardown("Received TCP packet which is too large -> teardown");
        return;
    }
  }
}

std::optional<Key> PacketBasedTcpConnection::ReaderClient::openAheadKey() {
  // Nothing is opened ahead while the packet size changes.
  return c_.pendingPacketSize_ < 0 ? c_.openAheadKey() : std::nullopt;
}

bool PacketBasedTcpConnection::ReaderClient::logsEveryRead() const { return verboseIoLogging; }

bool PacketBasedTcpConnection::handleFrame(const FrameReader::Frame& frame) {
  // Runs on every return below. While `inFrame_` is set, the plaintext and read buffers are not
  // replaced under the packet being handled, even if the kind resets the connection meanwhile. The
  // flag must be cleared before the size change is applied, or both would be skipped again.
  struct FrameScope {
    explicit FrameScope(PacketBasedTcpConnection& c) : c(c) { c.inFrame_ = true; }
    ~FrameScope() {
      c.inFrame_ = false;
      c.applyPendingPacketSize();
    }
    PacketBasedTcpConnection& c;
  } scope(*this);

  EncryptedPacket& packet = *frame.packet;
  const uint64_t id = packet.protocolIdentifier();
  if (!checkProtocolIdentifier(id)) {
    teardown("Received TCP packet with invalid protocol identifier");
    return false;
  }
  if (!checkNonce(id, packet.nonce())) {
    teardown("Invalid nonce -> teardown");
    return false;
  }
  // A frame opened ahead counts only when it was opened with the key in
  // force now.
  const OpenAheadQueue::Opened* opened = frame.opened;
  PlaintextBuffer* plaintext = plaintext_.get();
  // A frame opened with an earlier key is decrypted again at its turn, into `plaintext_`. One that
  // failed under the current key is refused without a second try.
  const bool openedNow = opened != nullptr && openAheadKey() == opened->key;
  if (openedNow) plaintext = opened->plaintext;
  if (!(openedNow ? opened->ok : decryptPacket(id, packet, *plaintext))) {
    teardown("Could not authenticate tcp msg -> teardown");
    return false;
  }
  // Returns before `lastActivity_` is renewed: pings and pongs are not message activity, which
  // lets the ping interval grow on a quiet link.
  if (handlePingOrPong(*plaintext)) return true;
  if (!handlePacket(id, *plaintext)) {
    teardown(refusedPacketReason());
    return false;
  }
  lastActivity_ = now();
  pingInterval_ = kProgressTimeoutSeconds;
  return true;
}

bool PacketBasedTcpConnection::handlePingOrPong(const PlaintextBuffer& plaintext) {
  // A packet too short to hold a message type goes to the kind's `handlePacket`.
  if (plaintext.length < static_cast<int32_t>(kMessageTypeBytes)) return false;
  const MessageType type = trellisproto::readMessageType(plaintext.payload());
  if (type == trellisproto::MSG_PING) {
    sendPingOrPong(false);
    updatePingInterval();
    if (pingLogging) {
      logVerbose(
          formatString("Ping received, pong packet sent - scheduling next ping in %0.3f seconds",
                       pingInterval_));
    }
    return true;
  }
  if (type == trellisproto::MSG_PONG) {
    updatePingInterval();
    if (pingLogging) {
      logVerbose(
          formatString("Pong received - scheduling next ping in %0.3f seconds", pingInterval_));
    }
    answerReceived();
    onPongReceived();
    return true;
  }
  return false;
}

void PacketBasedTcpConnection::onWritable(int events) {
  if ((events & IoWatcher::kWrite) == 0) return;
  connectTimer_->stop();
  if (!established_) {
    // A non-blocking connect that failed also makes the socket writable, so the event alone does
    // not prove success.
    if (!socket_.checkConnectResult()) {
      close(false);  // the socket layer has logged why
      return;
    }
    established_ = true;
    logVerbose("established");
    const uint64_t generation = generation_;
    onEstablished();
    if (generation_ != generation) return;  // the kind closed the connection
  }
  switch (writer_.write(socket_)) {
    case FrameWriter::Status::kIdle:
      writingIdle();
      return;
    case FrameWriter::Status::kBlocked:
      writingBlocked();
      return;
    case FrameWriter::Status::kFailed:
      close(false);  // the socket layer has logged the failure
      return;
  }
}

void PacketBasedTcpConnection::WriterClient::onSenderProgress() {
  c_.lastActivity_ = c_.now();
  c_.pingInterval_ = kProgressTimeoutSeconds;
}

void PacketBasedTcpConnection::WriterClient::onBytesSent(int32_t bytes) {
  // Only bytes really written move the stall clock, and only while the queue is being watched;
  // otherwise it stays at -1.
  if (bytes > 0 && c_.stalledSince_ >= 0) c_.lastByteWritten_ = c_.now();
  if (verboseIoLogging) c_.logVerbose(formatString("Sent %d bytes", bytes));
}

void PacketBasedTcpConnection::writingIdle() {
  // Stopped because a socket with room in its send buffer would keep reporting writable. It must
  // precede `onWriteStateChanged`: a sender queued by the kind there starts the watcher again, and
  // stopping it afterwards would leave that message waiting.
  writeWatcher_.stop();
  lastIoTime_ = now();
  updateIdleTimer();
  const uint64_t generation = generation_;
  onWriteStateChanged();
  if (generation_ == generation) queueChanged();
}

// The write watcher keeps running, so the next writable event resumes the writer.
void PacketBasedTcpConnection::writingBlocked() {
  if (verboseIoLogging) logVerbose("Send would block");
  lastIoTime_ = now();
  updateIdleTimer();
  const uint64_t generation = generation_;
  onWriteStateChanged();
  if (generation_ == generation) queueChanged();
}

// A second call before the first has taken effect replaces the size and starts all three buffers
// over.
void PacketBasedTcpConnection::setMaxPacketSize(int32_t size) {
  pendingPacketSize_ = size;
  plaintextResized_ = writeBufferResized_ = readBufferResized_ = false;
  applyPendingPacketSize();
}

// Tried again at each point where a buffer may have come to rest: after a received frame, at the
// writer's packet boundary and on reset. Each buffer changes on its own; only when all three have
// does the pending size return to -1, which lets sealing and opening ahead resume.
void PacketBasedTcpConnection::applyPendingPacketSize() {
  if (pendingPacketSize_ < 0) return;
  const size_t size = static_cast<size_t>(pendingPacketSize_);
  if (!plaintextResized_ && !inFrame_ && !writer_.filling()) {
    plaintext_ = std::make_unique<PlaintextBuffer>(size);
    plaintextResized_ = true;
  }
  if (!writeBufferResized_) writeBufferResized_ = writer_.resize(size);
  if (!readBufferResized_ && !inFrame_) readBufferResized_ = reader_.resize(size);
  if (plaintextResized_ && writeBufferResized_ && readBufferResized_) pendingPacketSize_ = -1;
}

bool PacketBasedTcpConnection::checkNonceCounter(const Nonce& nonce,
                                                 const std::array<uint8_t, 16>& expectedNonceId,
                                                 uint64_t& lastCounter) {
  const uint64_t counter = nonceCounter(nonce.data());
  // With a last counter of 7, a 7 is refused, while 8 or 12 is accepted: gaps are allowed, repeats
  // are not.
  if (counter <= lastCounter) {
    logError(formatString("Received TCP packet with invalid nonce counter: %llu <= %llu",
                          static_cast<unsigned long long>(counter),
                          static_cast<unsigned long long>(lastCounter)));
    return false;
  }
  lastCounter = counter;
  if (nonceId(nonce.data()) != expectedNonceId) {
    logError("Received TCP packet with invalid nonce id");
    return false;
  }
  return true;
}

void PacketBasedTcpConnection::reset() {
  readWatcher_.stop();
  writeWatcher_.stop();
  connectTimer_->stop();
  cooldownTimer_->stop();
  idleTimer_->stop();
  stallTimer_->stop();
  stalledSince_ = lastByteWritten_ = -1.0;
  socket_.close();
  active_ = false;
  outgoing_ = false;
  pendingPort_ = -1;
  pendingAddress_ = InternetAddress::none();
  remoteAddress_ = InternetAddress::none();
  pendingTimeout_ = -1.0;
  reader_.reset();
  writer_.reset();
  lastIoTime_ = -1.0;
  established_ = false;
  outstandingPings_ = 0;
  pingInterval_ = kProgressTimeoutSeconds;
  // Raised before the calls below, so closures posted earlier and callers up the stack see that
  // their connection has ended.
  ++generation_;
  // Comes after the reader and writer are reset, when a size change that was waiting for their
  // frames can go through.
  applyPendingPacketSize();
  onQueuedBytesChanged();
}

}  // namespace trellisnet
