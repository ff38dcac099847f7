// PacketBasedTcpConnection: the common base of the encrypted TCP connections
// (authentication server, control server, peer links).
//
// It owns the socket, its read and write watchers, four timers (connect
// time-out, reconnection cooldown, idle/ping, stalled queue), a FrameReader
// (what was received, reassembly, opening ahead) and a FrameWriter (the queue
// of message senders, sealing ahead). It connects with a time-out and an
// optional cooldown or adopts an accepted socket, checks each frame the
// reader hands out and gives its opened plaintext to the kind, has the
// writer write the packets the senders produce, answers pings, sends pings
// on a quiet link and tears the link down after 10 seconds without
// progress. What differs between the kinds (identifier, keys,
// nonces, handshake, packet handling, reaction to a loss) is left to the
// virtual operations.
//
// Every teardown logs its reason (prefixed "<describe()>: ") and calls the
// kind's close(false); a kind's close calls reset() and, when the connection
// was active and `quiet` is false, runs its loss handling (reconnect, report,
// tell the owner). Closures this class posts to the event loop check that the
// object still exists and has not been reset since, so a connection may be
// destroyed or reused with such a closure still queued.
//
// Threads: every member function runs on the network thread, like every
// watcher and timer it owns. While its kind seals or opens ahead, its writer
// and reader run up to one sealing and two opening workers beside it, which
// end at every reset (net/net_service.h lists every thread). The context
// must outlive the connection.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/platform/internet_address.h"
#include "net/platform/io_watcher.h"
#include "net/platform/socket.h"
#include "net/platform/timer.h"
#include "net/transport/frame_reader.h"
#include "net/transport/frame_writer.h"
#include "net/transport/message_sender.h"
#include "net/transport/net_context.h"
#include "net/transport/outgoing_message.h"
#include "net/transport/packet_frame.h"
#include "net/transport/seal_ahead_queue.h"

namespace trellisnet {

class NetEventLoop;

class PacketBasedTcpConnection {
 public:
  // A busy connection may go this long without progress; it is also the
  // first ping interval of a quiet one.
  static constexpr double kProgressTimeoutSeconds = 10.0;
  static constexpr int32_t kDefaultMaxPingInterval = 640;
  // A connection holding more than this in memory to write (queuedBytes)
  // for kStalledWriteSeconds without writing a byte is torn down, whatever
  // it reads: a far side that reads nothing would otherwise keep it, and
  // everything queued on it, for as long as it sends.
  static constexpr int64_t kStalledQueueBytes = int64_t{64} << 20;
  static constexpr double kStalledWriteSeconds = 10.0;

  // `maxPacketSize` is the largest plaintext payload of one packet.
  PacketBasedTcpConnection(NetContext& context, int32_t maxPacketSize);
  virtual ~PacketBasedTcpConnection();
  PacketBasedTcpConnection(const PacketBasedTcpConnection&) = delete;
  PacketBasedTcpConnection& operator=(const PacketBasedTcpConnection&) = delete;

  // Opens a TCP connection to address:port, failing after `timeoutSeconds`
  // ("timed out"). With a cooldown above 0, a connect less than
  // `cooldownSeconds` after the previous real attempt waits for the rest of
  // the cooldown ("Delaying connect for cooldown time of %0.3f seconds"). The
  // socket must be closed (first use or after reset). Failures to open or
  // start the connect post a close(false).
  void connect(InternetAddress address, int32_t port, double timeoutSeconds,
               double cooldownSeconds);
  // Adopts an accepted socket; only the peer's address is kept. The first
  // writable event establishes it like an outgoing connection.
  void attachSocket(Socket&& socket, const Endpoint& peer);

  // Queues the message (a ProtobufMessageSender takes it over); true.
  virtual bool send(OutgoingMessage&& message);
  void sendFunction(FunctionMessageSender::Function function);
  void queueSender(std::unique_ptr<MessageSender> sender);

  // On a quiet open connection: restarts the ping schedule and sends a ping.
  void pingIfIdle();
  // Seconds since the last message activity.
  double idleSeconds() const;

  // Changes the largest packet. The plaintext buffer is replaced once the
  // packet being handled (if any) has returned, the write buffer once the
  // frame in flight (if any) is sent whole, and the read buffer keeps a
  // partly received frame; the new size applies from the next frame on.
  void setMaxPacketSize(int32_t size);
  // The payload capacity of the packets being built now.
  int32_t maxPacketSize() const { return static_cast<int32_t>(plaintext_->capacity()); }

  // Ends the connection; see the class comment.
  virtual void close(bool quiet) = 0;

  NetEventLoop& eventLoop();
  bool isActive() const { return active_; }
  bool isOutgoing() const { return outgoing_; }
  bool isEstablished() const { return established_; }
  bool isSocketOpen() const { return socket_.isOpen(); }
  InternetAddress remoteAddress() const { return remoteAddress_; }
  // No frame in flight, partly read or received but not yet handled,
  // nothing queued, no answer awaited.
  bool isQuiet() const;
  // Bytes of the frame being reassembled.
  int32_t readPosition() const { return reader_.readPosition(); }
  // A sealed frame is waiting to be sent whole (or frames sealed ahead are
  // queued).
  bool hasPacketInFlight() const { return writer_.hasPacketInFlight(); }
  int32_t outstandingPings() const { return outstandingPings_; }
  double pingInterval() const { return pingInterval_; }
  // Bytes waiting in memory to be written: the rest of every queued
  // message (a file stream counts nothing but its packet in hand), the
  // frames sealed and not yet sent whole, and what the kind holds back
  // (heldBackBytes).
  int64_t queuedBytes() const;

  // Diagnostic log lines of every read and write, and of pings; off unless
  // turned on (any thread).
  static void setDiagnosticLogging(bool io, bool pings);

 protected:
  virtual uint64_t protocolIdentifier() const = 0;
  // Seals the plaintext into the frame with the kind's key and nonce.
  virtual void encryptPacket(EncryptedPacket& frame, PlaintextBuffer& plaintext) = 0;
  // Opens a received frame; false tears the connection down.
  virtual bool decryptPacket(uint64_t protocolIdentifier, EncryptedPacket& frame,
                             PlaintextBuffer& plaintext) = 0;
  virtual bool checkProtocolIdentifier(uint64_t protocolIdentifier) = 0;
  // The nonce test of a received frame; false tears down.
  virtual bool checkNonce(uint64_t protocolIdentifier, const Nonce& nonce) = 0;
  // One packet that is neither ping nor pong (also one shorter than 4 bytes);
  // false tears down. The plaintext is valid only during the call.
  virtual bool handlePacket(uint64_t protocolIdentifier, PlaintextBuffer& plaintext) = 0;
  // The reason the teardown after a refused packet logs, asked right after
  // handlePacket returned false; null when the kind has logged its own
  // reason for the refusal (the teardown then adds no line).
  virtual const char* refusedPacketReason() { return "Received packet error -> teardown"; }
  // The first writable event: the connection is usable.
  virtual void onEstablished() = 0;
  // The prefix of the connection's log lines.
  virtual std::string describe() const = 0;
  virtual void onPongReceived() {}
  // After socket progress: writing went idle or would block, a queued sender
  // restarted writing, or reading reached would-block.
  virtual void onWriteStateChanged() {}
  virtual int32_t maxPingInterval() const { return kDefaultMaxPingInterval; }
  // Bytes the kind keeps outside the send queue until it may send them.
  virtual int64_t heldBackBytes() const { return 0; }
  // queuedBytes() may have changed: after a message was queued, when a
  // burst of writing ends, and after reset. Not called from the base's
  // destructor.
  virtual void onQueuedBytesChanged() {}

  // Sealing ahead. While a kind answers true here (an established peer
  // link), its packets are filled into a SealAheadQueue and the full
  // packets of a stream are sealed by a worker beside the network thread
  // while earlier frames are being sent; for each packet in turn the kind
  // hands out the parameters it would seal it with now, taking its nonce
  // counter on the network thread. Frames go out in the order filled, byte
  // for byte as encryptPacket would have sealed them; a reset drops those
  // not yet sent, and their counters stay taken. The default seals every
  // packet with encryptPacket.
  virtual bool sealsAhead() const { return false; }
  // Only called while sealsAhead() is true.
  virtual SealParameters nextSealParameters();

  // Opening ahead. While a kind names a key here (an established peer link,
  // whose decryptPacket is decryptPacketWithKey with that key), the whole
  // frames that follow the one in turn in the receive buffer are opened
  // ahead by a worker beside the network thread, and the network thread
  // opens the next ones nobody has taken while it waits for one; each frame
  // is still checked and handled in turn, and its opened plaintext used
  // only when the key it was opened with is the one named at its turn. The
  // default opens every frame with decryptPacket at its turn.
  virtual std::optional<Key> openAheadKey() { return std::nullopt; }

  // The common nonce test: the counter must grow strictly (it is taken even
  // when the id is wrong) and the id must be the expected one.
  bool checkNonceCounter(const Nonce& nonce, const std::array<uint8_t, 16>& expectedNonceId,
                         uint64_t& lastCounter);

  // Back to the unconnected state: watchers and timers stopped, socket
  // closed, queue emptied. The cooldown's last attempt and the last activity
  // are kept. Every kind's close calls it.
  void reset();

  // "<describe()>: text" at level Error or Verbose.
  void logError(const std::string& text) const;
  void logVerbose(const std::string& text) const;

  NetContext& context() { return context_; }
  double now() const;

  // Answers awaited: pings sent, and whatever a kind awaits under the
  // progress time-out. Every decrease stops at 0, so an answer nobody asked
  // for (a pong without a ping, say) cannot make the connection count as
  // quiet through later unanswered pings.
  void addOutstandingPings(int32_t count) { outstandingPings_ += count; }
  void answerReceived() {
    if (outstandingPings_ > 0) --outstandingPings_;
  }

  // Test seam for kinds whose test links start without a socket: the
  // connection counts as active, as after a connect (a close then runs the
  // kind's loss handling), with `remote` as the far side's address.
  void activateForTesting(InternetAddress remote) {
    active_ = true;
    remoteAddress_ = remote;
  }
  void activateForTesting() { active_ = true; }

 private:
  // The connection as its reader and writer see it.
  class ReaderClient final : public FrameReader::Client {
   public:
    explicit ReaderClient(PacketBasedTcpConnection& c) : c_(c) {}
    std::optional<Key> openAheadKey() override;
    bool logsEveryRead() const override;
    void logRead(const std::string& text) const override { c_.logVerbose(text); }

   private:
    PacketBasedTcpConnection& c_;
  };
  class WriterClient final : public FrameWriter::Client {
   public:
    explicit WriterClient(PacketBasedTcpConnection& c) : c_(c) {}
    PlaintextBuffer& packetPlaintext() override { return *c_.plaintext_; }
    void sealPacket(EncryptedPacket& frame, PlaintextBuffer& plaintext) override {
      c_.encryptPacket(frame, plaintext);
    }
    bool maySealAhead() const override { return c_.pendingPacketSize_ < 0 && c_.sealsAhead(); }
    SealParameters nextSealParameters() override { return c_.nextSealParameters(); }
    void atPacketBoundary() override { c_.applyPendingPacketSize(); }
    void onSenderProgress() override;
    void onBytesSent(int32_t bytes) override;
    void logSenderFailure(const std::string& text) const override { c_.logError(text); }

   private:
    PacketBasedTcpConnection& c_;
  };

  void startWatchers();
  void startWriting();
  void postClose();
  // Logs the reason (none when null) and closes.
  void teardown(const char* reason);
  void onReadable(int events);
  void onWritable(int events);
  // Checks, opens and hands on one complete frame the reader handed out.
  // False when the connection was torn down or closed while handling it.
  bool handleFrame(const FrameReader::Frame& frame);
  // Answers a ping or takes a pong; false for any other packet.
  bool handlePingOrPong(const PlaintextBuffer& plaintext);
  void writingIdle();
  void writingBlocked();
  // After the queue may have changed: the stalled-queue watch, then the
  // kind's onQueuedBytesChanged.
  void queueChanged();
  void watchStalledQueue();
  void onStallTimer();
  void sendPingOrPong(bool ping);
  void updateIdleTimer();
  void applyPendingPacketSize();
  void updatePingInterval();

  NetContext& context_;
  bool active_ = false;
  bool outgoing_ = false;
  InternetAddress remoteAddress_ = InternetAddress::none();
  int32_t pendingPort_ = -1;
  double pendingTimeout_ = -1.0;
  InternetAddress pendingAddress_ = InternetAddress::none();
  // The packet being filled to be sealed at once, or opened at its turn.
  std::unique_ptr<PlaintextBuffer> plaintext_;
  ReaderClient readerClient_;
  WriterClient writerClient_;
  FrameReader reader_;
  FrameWriter writer_;
  Socket socket_;
  IoWatcher writeWatcher_;
  IoWatcher readWatcher_;
  std::unique_ptr<Timer> connectTimer_;
  std::unique_ptr<Timer> cooldownTimer_;
  std::unique_ptr<Timer> idleTimer_;
  std::unique_ptr<Timer> stallTimer_;
  // While more than kStalledQueueBytes are queued: since when, and when a
  // byte was last written; -1 otherwise.
  double stalledSince_ = -1.0;
  double lastByteWritten_ = -1.0;
  double lastConnectAttempt_ = -1.0;
  double lastIoTime_ = -1.0;
  double lastActivity_ = -1.0;
  bool established_ = false;
  int32_t outstandingPings_ = 0;
  double pingInterval_ = kProgressTimeoutSeconds;

  // A packet size change waiting for the buffers in use to come to rest.
  int32_t pendingPacketSize_ = -1;
  bool plaintextResized_ = true;
  bool writeBufferResized_ = true;
  bool readBufferResized_ = true;
  bool inFrame_ = false;  // a received frame is being opened or handled

  // Posted closures act only while the object lives and has not been reset.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  uint64_t generation_ = 0;
};

}  // namespace trellisnet
