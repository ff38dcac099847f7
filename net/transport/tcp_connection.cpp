#include "net/transport/tcp_connection.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "foundation/log.h"
#include "foundation/strings.h"
#include "net/platform/event_loop.h"
#include "trellisproto/message_type.h"

namespace trellisnet {

using trellisproto::kMessageTypeBytes;
using trellisproto::MessageType;

namespace {

std::atomic<bool> verboseIoLogging{false};
std::atomic<bool> pingLogging{false};

}  // namespace

void PacketBasedTcpConnection::setDiagnosticLogging(bool io, bool pings) {
  verboseIoLogging = io;
  pingLogging = pings;
}

PacketBasedTcpConnection::PacketBasedTcpConnection(NetContext& context, int32_t maxPacketSize)
    : context_(context),
      writeBuffer_(std::make_unique<EncryptedPacket>(maxPacketSize)),
      readBuffer_(std::make_unique<EncryptedPacket>(maxPacketSize)),
      plaintext_(std::make_unique<PlaintextBuffer>(maxPacketSize)),
      writeWatcher_([this](int events) { onWritable(events); }),
      readWatcher_([this](int events) { onReadable(events); }) {
  TimerSource& timers = context.timers();
  connectTimer_ = timers.createTimer([this] {
    logVerbose("timed out");
    close(false);
  });
  cooldownTimer_ =
      timers.createTimer([this] { connect(pendingAddress_, pendingPort_, pendingTimeout_, -1.0); });
  idleTimer_ = timers.createTimer([this] { updateIdleTimer(); });
  stallTimer_ = timers.createTimer([this] { onStallTimer(); });
}

PacketBasedTcpConnection::~PacketBasedTcpConnection() { reset(); }

NetEventLoop& PacketBasedTcpConnection::eventLoop() { return context_.eventLoop(); }

double PacketBasedTcpConnection::now() const { return context_.timers().now(); }

void PacketBasedTcpConnection::logError(const std::string& text) const {
  ::logError(describe() + ": " + text);
}

void PacketBasedTcpConnection::logVerbose(const std::string& text) const {
  logMessage(describe() + ": " + text);
}

void PacketBasedTcpConnection::postClose() {
  std::weak_ptr<int> alive = alive_;
  const uint64_t generation = generation_;
  eventLoop().post([this, alive, generation] {
    if (!alive.expired() && generation_ == generation) close(false);
  });
}

void PacketBasedTcpConnection::teardown(const char* reason) {
  if (reason != nullptr) logError(reason);
  close(false);
}

void PacketBasedTcpConnection::connect(InternetAddress address, int32_t port, double timeoutSeconds,
                                       double cooldownSeconds) {
  active_ = true;
  const double start = now();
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
  senderBytes_ += sender->queuedBytes();
  sendQueue_.push_back(std::move(sender));
  startWriting();
  lastActivity_ = now();
  pingInterval_ = kProgressTimeoutSeconds;
  queueChanged();
}

void PacketBasedTcpConnection::queueChanged() {
  watchStalledQueue();
  onQueuedBytesChanged();
}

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
  int64_t bytes = senderBytes_ + heldBackBytes();
  if (packetInFlight_) {
    bytes += static_cast<int64_t>(writeBuffer_->frameBytes()) - writePosition_;
  }
  if (sealAhead_ != nullptr) bytes += static_cast<int64_t>(sealAhead_->unsentBytes());
  return bytes;
}

void PacketBasedTcpConnection::startWriting() {
  // Senders queued while no socket is open wait for the watchers that the
  // next connect or attach starts.
  if (writeWatcher_.isActive() || !socket_.isOpen()) return;
  writeWatcher_.start(eventLoop().loop(), socket_.descriptor(), IoWatcher::kWrite);
  lastIoTime_ = now();
  updateIdleTimer();
  onWriteStateChanged();
}

bool PacketBasedTcpConnection::hasPacketInFlight() const {
  return packetInFlight_ || (sealAhead_ != nullptr && !sealAhead_->empty());
}

SealParameters PacketBasedTcpConnection::nextSealParameters() {
  throw std::logic_error("This connection does not seal ahead");
}

bool PacketBasedTcpConnection::isQuiet() const {
  return !hasPacketInFlight() && sendQueue_.empty() && readPosition_ == 0 &&
         inboundStart_ == inboundEnd_ && outstandingPings_ == 0;
}

void PacketBasedTcpConnection::pingIfIdle() {
  if (!socket_.isOpen() || !isQuiet()) return;
  lastActivity_ = now();
  pingInterval_ = kProgressTimeoutSeconds;
  sendPingOrPong(true);
}

double PacketBasedTcpConnection::idleSeconds() const { return now() - lastActivity_; }

void PacketBasedTcpConnection::sendPingOrPong(bool ping) {
  if (ping) {
    addOutstandingPings(1);
    if (pingLogging) {
      logVerbose(
          formatString("Sending ping probe after %0.3f seconds of inactivity", pingInterval_));
    }
  }
  const MessageType type = ping ? trellisproto::MSG_PING : trellisproto::MSG_PONG;
  sendQueue_.push_back(std::make_unique<FunctionMessageSender>([type](PlaintextBuffer& buffer) {
    trellisproto::writeMessageType(buffer.payload(), type);
    buffer.length = static_cast<int32_t>(kMessageTypeBytes);
    return MessageSendStatus::SENT_LAST;
  }));
  startWriting();
}

void PacketBasedTcpConnection::updatePingInterval() {
  pingInterval_ = std::min(now() - lastActivity_ + kProgressTimeoutSeconds,
                           static_cast<double>(maxPingInterval()));
}

void PacketBasedTcpConnection::updateIdleTimer() {
  const double limit = isQuiet() ? pingInterval_ : kProgressTimeoutSeconds;
  if (idleTimer_->isActive() && idleTimer_->remaining() <= limit) return;
  idleTimer_->stop();
  const double deadline = lastIoTime_ + limit - now();
  if (deadline <= 0) {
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
    uint64_t target = kFrameHeaderBytes;
    if (static_cast<size_t>(readPosition_) >= kFrameHeaderBytes) {
      target = readBuffer_->frameBytes();
      if (target > readBuffer_->size()) {
        teardown("Received TCP packet which is too large -> teardown");
        return;
      }
      if (static_cast<uint64_t>(readPosition_) == target) {
        readPosition_ = 0;
        if (!handleFrame(*readBuffer_)) return;
        continue;
      }
    }
    if (inboundStart_ == inboundEnd_) {
      // No frame opened ahead may lie in the buffer that is refilled.
      if (openAhead_ != nullptr && !openAhead_->empty()) openAhead_->clear();
      // Reading as much as the socket holds, rather than one frame's header
      // and then its body, means far fewer receive calls and window updates
      // on a busy link, and so far fewer rounds in which the peer's queued
      // data is pushed on this thread.
      if (inbound_.empty()) inbound_.resize(kInboundBufferBytes);
      bool wouldBlock = false;
      const int32_t received =
          socket_.recv(inbound_.data(), static_cast<uint32_t>(inbound_.size()), wouldBlock);
      if (received < 0) {
        if (!wouldBlock) {
          close(false);  // the socket layer has logged the failure
          return;
        }
        if (verboseIoLogging) logVerbose("Recv would block");
        lastIoTime_ = now();
        updateIdleTimer();
        onWriteStateChanged();
        return;
      }
      if (received == 0) {
        logVerbose("closed properly by the other side");
        close(false);
        return;
      }
      inboundStart_ = 0;
      inboundEnd_ = static_cast<size_t>(received);
    }
    if (readPosition_ == 0 && inboundEnd_ - inboundStart_ >= kFrameHeaderBytes) {
      // A frame that arrived whole is opened where it lies, saving a copy of
      // every byte; only frames split between two receives are reassembled.
      EncryptedPacket header(inbound_.data() + inboundStart_, kFrameHeaderBytes);
      const uint64_t frameBytes = header.frameBytes();
      if (frameBytes > readBuffer_->size()) {
        teardown("Received TCP packet which is too large -> teardown");
        return;
      }
      if (frameBytes <= inboundEnd_ - inboundStart_) {
        EncryptedPacket frame(inbound_.data() + inboundStart_, static_cast<size_t>(frameBytes));
        const std::optional<OpenAheadQueue::Opened> opened =
            openAhead(static_cast<size_t>(frameBytes));
        inboundStart_ += static_cast<size_t>(frameBytes);
        if (verboseIoLogging) {
          const int bytes = static_cast<int>(frameBytes);
          logVerbose(formatString("Received %d bytes (packet: %d/%d)", bytes, bytes, bytes));
        }
        if (!handleFrame(frame, opened ? &*opened : nullptr)) return;
        continue;
      }
    }
    const size_t wanted = static_cast<size_t>(target - static_cast<uint64_t>(readPosition_));
    const size_t taken = std::min(wanted, inboundEnd_ - inboundStart_);
    std::memcpy(readBuffer_->data() + readPosition_, inbound_.data() + inboundStart_, taken);
    inboundStart_ += taken;
    readPosition_ += static_cast<int32_t>(taken);
    if (verboseIoLogging) {
      // One line per piece of a frame, as if each had been received alone.
      const int pieceBytes = static_cast<int>(taken);
      if (static_cast<size_t>(readPosition_) >= kFrameHeaderBytes) {
        logVerbose(formatString("Received %d bytes (packet: %d/%llu)", pieceBytes, readPosition_,
                                static_cast<unsigned long long>(readBuffer_->frameBytes())));
      } else {
        logVerbose(formatString("Received %d bytes (unknown total)", pieceBytes));
      }
    }
  }
}

std::optional<OpenAheadQueue::Opened> PacketBasedTcpConnection::openAhead(size_t frameBytes) {
  const std::optional<Key> key = pendingPacketSize_ < 0 ? openAheadKey() : std::nullopt;
  if (!key) {
    if (openAhead_ != nullptr) openAhead_->clear();
    return std::nullopt;
  }
  const size_t maxPayload = plaintext_->capacity();
  if (openAhead_ == nullptr || openAhead_->maxPayload() != maxPayload) {
    openAhead_ = std::make_unique<OpenAheadQueue>(maxPayload);
  }
  // The size of the whole frame at `offset` that the read buffer would take
  // and that is worth handing over, else 0.
  const auto aheadFrameAt = [this](size_t offset) -> size_t {
    if (inboundEnd_ - offset < kFrameHeaderBytes) return 0;
    EncryptedPacket header(inbound_.data() + offset, kFrameHeaderBytes);
    const uint64_t bytes = header.frameBytes();
    if (bytes > readBuffer_->size() || bytes > inboundEnd_ - offset ||
        bytes < OpenAheadQueue::kMinFrameBytes) {
      return 0;
    }
    return static_cast<size_t>(bytes);
  };
  if (openAhead_->empty()) {
    aheadEnd_ = inboundStart_;
    // A short frame, or one with no other behind it, is opened at its turn:
    // handing it over would cost more than it saves.
    if (aheadFrameAt(inboundStart_) == 0 || aheadFrameAt(inboundStart_ + frameBytes) == 0) {
      return std::nullopt;
    }
  }
  while (!openAhead_->full()) {
    const size_t bytes = aheadFrameAt(aheadEnd_);
    if (bytes == 0) break;
    openAhead_->push(inbound_.data() + aheadEnd_, bytes, *key);
    aheadEnd_ += bytes;
  }
  if (openAhead_->empty()) return std::nullopt;
  const OpenAheadQueue::Opened opened = openAhead_->takeFront();
  if (opened.frame != inbound_.data() + inboundStart_ || opened.size != frameBytes) {
    openAhead_->clear();  // not the frame in turn: nothing ahead is used
    return std::nullopt;
  }
  return opened;
}

bool PacketBasedTcpConnection::handleFrame(EncryptedPacket& frame,
                                           const OpenAheadQueue::Opened* opened) {
  struct FrameScope {
    explicit FrameScope(PacketBasedTcpConnection& c) : c(c) { c.inFrame_ = true; }
    ~FrameScope() {
      c.inFrame_ = false;
      c.applyPendingPacketSize();
    }
    PacketBasedTcpConnection& c;
  } scope(*this);

  const uint64_t id = frame.protocolIdentifier();
  if (!checkProtocolIdentifier(id)) {
    teardown("Received TCP packet with invalid protocol identifier");
    return false;
  }
  if (!checkNonce(id, frame.nonce())) {
    teardown("Invalid nonce -> teardown");
    return false;
  }
  PlaintextBuffer* plaintext = plaintext_.get();
  const bool openedNow = opened != nullptr && openAheadKey() == opened->key;
  if (openedNow) plaintext = opened->plaintext;
  if (!(openedNow ? opened->ok : decryptPacket(id, frame, *plaintext))) {
    teardown("Could not authenticate tcp msg -> teardown");
    return false;
  }
  if (plaintext->length >= static_cast<int32_t>(kMessageTypeBytes)) {
    const MessageType type = trellisproto::readMessageType(plaintext->payload());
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
  }
  if (!handlePacket(id, *plaintext)) {
    teardown(refusedPacketReason());
    return false;
  }
  lastActivity_ = now();
  pingInterval_ = kProgressTimeoutSeconds;
  return true;
}

void PacketBasedTcpConnection::onWritable(int events) {
  if ((events & IoWatcher::kWrite) == 0) return;
  connectTimer_->stop();
  if (!established_) {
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
  for (;;) {
    if (!packetInFlight_) {
      applyPendingPacketSize();
      if ((sealAhead_ != nullptr && !sealAhead_->empty()) ||
          (!sendQueue_.empty() && mayFillAhead())) {
        if (!writeSealedAhead()) return;
      }
      if (fillNextPacket(*plaintext_) == MessageSendStatus::NOTHING_SENT) {
        writingIdle();
        return;
      }
      encryptPacket(*writeBuffer_, *plaintext_);
      writePosition_ = 0;
      packetInFlight_ = true;
    }
    const uint64_t total = writeBuffer_->frameBytes();
    while (static_cast<uint64_t>(writePosition_) < total) {
      bool wouldBlock = false;
      const int32_t sent = socket_.send(
          writeBuffer_->data() + writePosition_,
          static_cast<uint32_t>(total - static_cast<uint64_t>(writePosition_)), wouldBlock);
      if (sent < 0) {
        if (!wouldBlock) {
          close(false);  // the socket layer has logged the failure
          return;
        }
        writingBlocked();
        return;
      }
      writePosition_ += sent;
      if (sent > 0 && stalledSince_ >= 0) lastByteWritten_ = now();
      if (verboseIoLogging) logVerbose(formatString("Sent %d bytes", sent));
    }
    packetInFlight_ = false;
  }
}

MessageSendStatus PacketBasedTcpConnection::fillNextPacket(PlaintextBuffer& plaintext) {
  while (!sendQueue_.empty()) {
    MessageSendStatus status;
    MessageSender& sender = *sendQueue_.front();
    const int64_t before = sender.queuedBytes();
    inFill_ = true;
    try {
      status = sender.fillPacket(plaintext);
    } catch (const std::exception& e) {
      logError(std::string("Message sender failed: ") + e.what());
      status = MessageSendStatus::NOTHING_SENT;
    }
    inFill_ = false;
    senderBytes_ += (status == MessageSendStatus::SENT_MORE ? sender.queuedBytes() : 0) - before;
    if (status == MessageSendStatus::NOTHING_SENT) {
      sendQueue_.pop_front();
      continue;
    }
    if (status == MessageSendStatus::SENT_LAST) {
      sendQueue_.pop_front();
    } else {
      lastActivity_ = now();
      pingInterval_ = kProgressTimeoutSeconds;
    }
    return status;
  }
  return MessageSendStatus::NOTHING_SENT;
}

bool PacketBasedTcpConnection::mayFillAhead() const {
  return pendingPacketSize_ < 0 && sealsAhead();
}

bool PacketBasedTcpConnection::writeSealedAhead() {
  const size_t packetSize = static_cast<size_t>(maxPacketSize());
  if (sealAhead_ == nullptr || (sealAhead_->empty() && sealAhead_->maxPayload() != packetSize)) {
    sealAhead_ = std::make_unique<SealAheadQueue>(packetSize);
  }
  for (;;) {
    // Every free frame is filled first, so that the worker seals the next
    // ones while this thread sends.
    while (!sealAhead_->full() && mayFillAhead() && sealAhead_->maxPayload() == packetSize) {
      const MessageSendStatus status = fillNextPacket(sealAhead_->nextPlaintext());
      if (status == MessageSendStatus::NOTHING_SENT) break;
      sealAhead_->push(nextSealParameters(), status == MessageSendStatus::SENT_MORE);
    }
    if (sealAhead_->empty()) {
      if (!sendQueue_.empty()) return true;
      writingIdle();
      return false;
    }
    iovec pieces[SealAheadQueue::kDepth];
    const size_t count = sealAhead_->sealedFront(pieces, SealAheadQueue::kDepth);
    bool wouldBlock = false;
    const int32_t sent = socket_.send(pieces, count, wouldBlock);
    if (sent < 0) {
      if (!wouldBlock) {
        close(false);  // the socket layer has logged the failure
        return false;
      }
      writingBlocked();
      return false;
    }
    sealAhead_->consume(static_cast<size_t>(sent));
    if (sent > 0 && stalledSince_ >= 0) lastByteWritten_ = now();
    if (verboseIoLogging) logVerbose(formatString("Sent %d bytes", sent));
  }
}

void PacketBasedTcpConnection::writingIdle() {
  writeWatcher_.stop();
  lastIoTime_ = now();
  updateIdleTimer();
  const uint64_t generation = generation_;
  onWriteStateChanged();
  if (generation_ == generation) queueChanged();
}

void PacketBasedTcpConnection::writingBlocked() {
  if (verboseIoLogging) logVerbose("Send would block");
  lastIoTime_ = now();
  updateIdleTimer();
  const uint64_t generation = generation_;
  onWriteStateChanged();
  if (generation_ == generation) queueChanged();
}

void PacketBasedTcpConnection::setMaxPacketSize(int32_t size) {
  pendingPacketSize_ = size;
  plaintextResized_ = writeBufferResized_ = readBufferResized_ = false;
  applyPendingPacketSize();
}

void PacketBasedTcpConnection::applyPendingPacketSize() {
  if (pendingPacketSize_ < 0) return;
  const size_t size = static_cast<size_t>(pendingPacketSize_);
  if (!plaintextResized_ && !inFrame_ && !inFill_) {
    plaintext_ = std::make_unique<PlaintextBuffer>(size);
    plaintextResized_ = true;
  }
  if (!writeBufferResized_ && !packetInFlight_) {
    writeBuffer_ = std::make_unique<EncryptedPacket>(size);
    writeBufferResized_ = true;
  }
  if (!readBufferResized_ && !inFrame_) {
    auto replacement = std::make_unique<EncryptedPacket>(size);
    // A partly received frame moves over when it fits the new buffer;
    // otherwise the change waits for the frame to end.
    if (static_cast<size_t>(readPosition_) <= replacement->size()) {
      std::memcpy(replacement->data(), readBuffer_->data(), static_cast<size_t>(readPosition_));
      readBuffer_ = std::move(replacement);
      readBufferResized_ = true;
    }
  }
  if (plaintextResized_ && writeBufferResized_ && readBufferResized_) pendingPacketSize_ = -1;
}

bool PacketBasedTcpConnection::checkNonceCounter(const Nonce& nonce,
                                                 const std::array<uint8_t, 16>& expectedNonceId,
                                                 uint64_t& lastCounter) {
  const uint64_t counter = nonceCounter(nonce.data());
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
  writePosition_ = 0;
  readPosition_ = 0;
  inboundStart_ = inboundEnd_ = 0;
  sendQueue_.clear();
  senderBytes_ = 0;
  // Frames sealed ahead are dropped unsent; the counters they took stay
  // taken.
  sealAhead_.reset();
  // Frames opened ahead go; the buffers stay for a plaintext in use.
  if (openAhead_ != nullptr) openAhead_->clear();
  lastIoTime_ = -1.0;
  packetInFlight_ = false;
  established_ = false;
  outstandingPings_ = 0;
  pingInterval_ = kProgressTimeoutSeconds;
  ++generation_;
  applyPendingPacketSize();
  onQueuedBytesChanged();
}

}  // namespace trellisnet
