// The read path of PacketBasedTcpConnection (length field, identifier,
// nonce, decryptPacketWithKey, ping and pong, the hand-over to the kind) fed
// a byte stream in arbitrary pieces over a real TCP connection on 127.0.0.1.
//
// The input is a small program. Its first byte picks the connection's
// largest packet; then each operation starts with a byte:
//   0  raw bytes: a 16-bit length, the bytes, a piece size
//   1  a frame the far side seals with the link's key: a flags byte (wrong
//      identifier, wrong nonce id, repeated counter, altered tag, altered
//      length field, skipped counters), the declared payload length (16
//      bits; missing bytes are zeros), the payload, a piece size
//   2  the clock moves on by a quarter second times the next byte (idle
//      pings, the progress time-out)
//   3  a closed connection is replaced by a freshly accepted one on the same
//      object, as a relayed link is reopened
//   4  the far side ends its half of the stream
//   5  the kind queues a packet of its own, or asks for a ping when idle
// A piece size of 0 writes the bytes in one go; otherwise they go out in
// pieces of that many bytes (times 64 for a stream over 4 KiB), each read by
// the connection before the next is written.
//
// The kind seals with the same key, expects the far side's nonce id, raises
// its largest packet to 65000 on a type-2 packet and lowers it back on a
// type-1 packet (as the peer link does around its handshake), refuses a
// type-2004 packet and closes itself inside a type-3000 packet.
//
// Checked: every packet handed to the kind is the payload of a frame that
// was sealed correctly (right key, identifier, nonce id, tag and length);
// counters of handed packets grow strictly; pings and pongs never reach the
// kind; a handed plaintext fits its buffer; nothing is handed once the
// connection has closed (torn down, or closed by the kind) until it is
// reopened.
#include <ev.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "foundation/random.h"
#include "frame_codec.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/sample_messages.h"
#include "net/platform/dns_cache.h"
#include "net/platform/event_loop.h"
#include "net/platform/socket.h"
#include "net/transport/net_context.h"
#include "net/transport/packet_frame.h"
#include "net/transport/tcp_connection.h"
#include "support/manual_timers.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/message_type.h"

using namespace trellis::foundation;

namespace {

using testnet::Bytes;
using trellisnet::PlaintextBuffer;

// The payloads of the correctly sealed frames, kept as strings: GCC 12 at -O3
// warns falsely (-Wstringop-overread) inside std::less of byte vectors.
using PayloadSet = std::set<std::string>;

std::string payloadKey(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

constexpr int32_t kPacketSizes[] = {512, 65000, 2048, 100};
constexpr int32_t kRaisedPacketSize = 65000;
constexpr size_t kPieceScaleAbove = 4096;
constexpr size_t kPieceScale = 64;
constexpr int kMaxOperations = 256;
// Only a fail-safe: waits on 127.0.0.1 end at once.
constexpr int kFailsafeMillis = 5000;

enum Operation : uint8_t {
  kRaw = 0,
  kSealed = 1,
  kAdvanceClock = 2,
  kReattach = 3,
  kPeerShutdown = 4,
  kKindSends = 5,
  kOperationCount = 6,
};

enum SealFlags : uint8_t {
  kWrongIdentifier = 1 << 0,
  kWrongNonceId = 1 << 1,
  kRepeatCounter = 1 << 2,
  kAlterTag = 1 << 3,
  kAlterLength = 1 << 4,
  kSkipCounters = 1 << 5,
};

::Key linkKey() {
  ::Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  return key;
}

std::array<uint8_t, 16> farNonceId() {
  std::array<uint8_t, 16> id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0x50 + i);
  return id;
}

// What lives for the whole process: the loop (driven on this thread, which
// is the network thread of everything below), the never-started resolver
// and a listener on 127.0.0.1.
struct Process {
  Process() : resolver(loop) {
    fuzzCheck(listener.openTcp() && listener.setReuseAddress() && listener.setNonBlocking() &&
                  listener.bind(trellisnet::InternetAddress::loopback(), 0) && listener.listen(),
              "cannot listen on 127.0.0.1");
    trellisnet::Endpoint local;
    fuzzCheck(listener.localEndpoint(local), "cannot read the listener's port");
    port = local.port;
  }
  trellisnet::NetEventLoop loop;
  trellisnet::DnsResolutionCache resolver;
  trellisnet::Socket listener;
  int32_t port = 0;
};

Process& process() {
  static Process* p = new Process();  // never destroyed, like the network service
  return *p;
}

class FuzzContext : public trellisnet::NetContext {
 public:
  trellisnet::NetEventLoop& eventLoop() override { return process().loop; }
  trellisnet::TimerSource& timers() override { return timers_; }
  trellisnet::DnsResolutionCache& resolver() override { return process().resolver; }
  trellisnet::ClientId ownClientId() const override { return trellisnet::ClientId(); }
  ::Key lanKey() const override { return linkKey(); }
  ::Key accountKey() const override { return ::Key{}; }
  std::string email() const override { return std::string(); }
  trellisnet::ClientDescription clientDescription() const override { return {}; }
  std::string incomingDirectory() const override { return "/nonexistent/incoming"; }
  bool isOnMobileInternet() override { return false; }
  // Receives no files: nothing is ever requested.
  std::optional<int64_t> takeExpectedFile(const trellisnet::ClientId&,
                                          const std::string&) override {
    return std::nullopt;
  }
  void forgetExpectedFiles(const trellisnet::ClientId&) override {}

  ManualTimerSource& manualTimers() { return timers_; }

 private:
  ManualTimerSource timers_;
};

class FuzzConnection : public trellisnet::PacketBasedTcpConnection {
 public:
  FuzzConnection(trellisnet::NetContext& context, int32_t maxPacketSize,
                 const PayloadSet& sealedCorrectly)
      : PacketBasedTcpConnection(context, maxPacketSize),
        initialPacketSize_(maxPacketSize),
        sealedCorrectly_(sealedCorrectly) {}
  ~FuzzConnection() override { reset(); }

  void close(bool) override {
    reset();
    receiveCounter_ = 0;
    handledCounter_ = 0;
    closed_ = true;
  }
  // Called before a socket is attached again.
  void reopened() { closed_ = false; }

  using PacketBasedTcpConnection::reset;

 protected:
  uint64_t protocolIdentifier() const override { return trellisnet::PeerProtocolId; }
  void encryptPacket(trellisnet::EncryptedPacket& frame, PlaintextBuffer& plaintext) override {
    trellisnet::encryptPacketWithKey(frame, plaintext, linkKey(),
                                     makeNonce(ownNonceId_.data(), sendCounter_++),
                                     protocolIdentifier());
  }
  bool decryptPacket(uint64_t, trellisnet::EncryptedPacket& frame,
                     PlaintextBuffer& plaintext) override {
    return trellisnet::decryptPacketWithKey(frame, plaintext, linkKey());
  }
  bool checkProtocolIdentifier(uint64_t id) override { return id == protocolIdentifier(); }
  bool checkNonce(uint64_t, const ::Nonce& nonce) override {
    if (!checkNonceCounter(nonce, farNonceId(), receiveCounter_)) return false;
    lastAcceptedCounter_ = nonceCounter(nonce.data());
    return true;
  }
  bool handlePacket(uint64_t, PlaintextBuffer& plaintext) override {
    fuzzCheck(!closed_, "a packet was handled after the connection closed");
    fuzzCheck(
        plaintext.length >= 0 && static_cast<size_t>(plaintext.length) <= plaintext.capacity(),
        "a handed plaintext does not fit its buffer");
    const size_t length = static_cast<size_t>(plaintext.length);
    fuzzCheck(sealedCorrectly_.count(payloadKey(plaintext.payload(), length)) == 1,
              "a packet that no correctly sealed frame carried reached the kind");
    fuzzCheck(lastAcceptedCounter_ > handledCounter_, "a handed packet's counter did not grow");
    handledCounter_ = lastAcceptedCounter_;
    trellisproto::MessageType type;
    if (!trellisproto::readMessageType(plaintext.payload(), length, &type)) return true;
    fuzzCheck(type != trellisproto::MSG_PING && type != trellisproto::MSG_PONG,
              "a ping or pong reached the kind");
    switch (type) {
      case trellisproto::MSG_PEER_TO_PEER_INIT_HANDSHAKE:
        setMaxPacketSize(initialPacketSize_);
        return true;
      case trellisproto::MSG_PEER_TO_PEER_CONFIRM_HANDSHAKE:
        setMaxPacketSize(kRaisedPacketSize);
        return true;
      case trellisproto::MSG_FILE_TRANSFER_ABORT:
        return false;
      case trellisproto::MSG_SYNC_LAYER_GOODBYE:
        close(false);
        return true;
      default:
        return true;
    }
  }
  void onEstablished() override {}
  std::string describe() const override { return "Fuzz connection"; }

 private:
  const int32_t initialPacketSize_;
  const PayloadSet& sealedCorrectly_;
  std::array<uint8_t, 16> ownNonceId_ = randomBytes16();
  uint64_t sendCounter_ = 1;
  uint64_t receiveCounter_ = 0;
  uint64_t lastAcceptedCounter_ = 0;
  uint64_t handledCounter_ = 0;
  bool closed_ = false;
};

// The far side: a non-blocking client socket that resets the connection
// when it closes, so no TIME_WAIT state piles up over millions of inputs.
class FarSide {
 public:
  FarSide() = default;
  ~FarSide() { close(); }
  FarSide(const FarSide&) = delete;
  FarSide& operator=(const FarSide&) = delete;

  void connect(int32_t port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fuzzCheck(fd_ >= 0, "cannot open the far side's socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // libFuzzer's timer signal may interrupt the connect; it then completes
    // on its own.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fuzzCheck(errno == EINTR, "cannot connect to 127.0.0.1");
      pollfd ready{fd_, POLLOUT, 0};
      while (::poll(&ready, 1, kFailsafeMillis) < 0 && errno == EINTR) {
      }
      int error = 0;
      socklen_t length = sizeof error;
      fuzzCheck(::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0,
                "cannot connect to 127.0.0.1");
    }
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    shut_ = false;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdownWrite() {
    if (fd_ >= 0 && !shut_) ::shutdown(fd_, SHUT_WR);
    shut_ = true;
  }
  // Sends what the socket takes; -1 when the stream is gone, 0 when full.
  ssize_t send(const uint8_t* data, size_t size) {
    if (fd_ < 0 || shut_) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
  // Reads and drops what the connection wrote (pongs, pings, its packets).
  void drain() {
    uint8_t buffer[65536];
    while (fd_ >= 0) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
  }

 private:
  int fd_ = -1;
  bool shut_ = false;
};

class Session {
 public:
  explicit Session(int32_t maxPacketSize)
      : connection_(std::make_unique<FuzzConnection>(context_, maxPacketSize, sealedCorrectly_)) {
    attach();
  }
  ~Session() {
    connection_.reset();
    far_.close();
    settle();
  }

  void raw(const Bytes& bytes, size_t piece) { write(bytes, piece); }

  void sealed(FuzzInput& input) {
    const uint8_t flags = input.byte();
    const size_t declared = input.u16();
    const std::string given = input.bytes(declared);
    Bytes payload(given.begin(), given.end());
    payload.resize(declared, 0);
    const uint32_t alteredLength = (flags & kAlterLength) != 0 ? input.u32() : 0;
    const size_t piece = input.byte();

    if ((flags & kSkipCounters) != 0) counter_ += input.byte();
    const uint64_t counter = (flags & kRepeatCounter) != 0 ? counter_ : ++counter_;
    std::array<uint8_t, 16> nonceId = farNonceId();
    if ((flags & kWrongNonceId) != 0) nonceId[0] ^= 0x01;
    const uint64_t identifier = (flags & kWrongIdentifier) != 0 ? trellisnet::ControlProtocolId
                                                                : trellisnet::PeerProtocolId;
    Bytes frame =
        testnet::sealFrame(identifier, linkKey(), testnet::nonceOf(nonceId, counter), payload);
    if ((flags & kAlterTag) != 0) frame[trellisnet::kFrameHeaderBytes] ^= 0x80;
    bool lengthKept = true;
    if ((flags & kAlterLength) != 0) {
      testnet::putBigEndian(frame.data() + trellisnet::kFrameLengthOffset, alteredLength, 4);
      lengthKept = alteredLength == payload.size() + trellisnet::kFrameTagBytes;
    }
    if ((flags & (kWrongIdentifier | kWrongNonceId | kAlterTag)) == 0 && lengthKept) {
      sealedCorrectly_.insert(payloadKey(payload.data(), payload.size()));
    }
    write(frame, piece);
  }

  void advanceClock(double seconds) {
    context_.manualTimers().advance(seconds);
    pump();
  }

  void reattach() {
    if (connection_->isSocketOpen()) return;
    attach();
  }

  void peerShutdown() {
    far_.shutdownWrite();
    pump();
  }

  void kindSends(uint8_t choice) {
    if ((choice & 1) != 0) {
      connection_->pingIfIdle();
    } else {
      const size_t length = (size_t{choice} * 61) % connection_->maxPacketSize();
      connection_->sendFunction([length](PlaintextBuffer& buffer) {
        const size_t fitting = length < buffer.capacity() ? length : buffer.capacity();
        std::memset(buffer.payload(), 0x42, fitting);
        buffer.length = static_cast<int32_t>(fitting);
        return trellisnet::MessageSendStatus::SENT_LAST;
      });
    }
    pump();
  }

 private:
  void attach() {
    far_.connect(process().port);
    trellisnet::Endpoint peer;
    trellisnet::Socket accepted;
    // The listener does not block; the connection may take a moment to be
    // ready to accept, and a signal may interrupt the wait.
    for (int attempt = 0; attempt < 100 && !accepted.isOpen(); ++attempt) {
      pollfd ready{process().listener.descriptor(), POLLIN, 0};
      ::poll(&ready, 1, kFailsafeMillis / 100);
      bool wouldBlock = false;
      accepted = process().listener.accept(peer, wouldBlock);
    }
    fuzzCheck(accepted.isOpen(), "cannot accept the far side");
    connectionFd_ = accepted.descriptor();
    counter_ = 0;
    connection_->reopened();
    connection_->attachSocket(std::move(accepted), peer);
    pump();
  }

  // Lets the connection take everything the far side has sent and write
  // what it has queued.
  void pump() {
    for (int round = 0; round < 64; ++round) {
      ev_run(process().loop.loop(), EVRUN_NOWAIT);
      far_.drain();
      if (!connection_->isSocketOpen()) break;
      int unread = 0;
      if (::ioctl(connectionFd_, FIONREAD, &unread) != 0 || unread == 0) break;
    }
    settle();
  }

  // Runs the closures posted meanwhile (a posted close, for instance).
  static void settle() {
    for (int round = 0; round < 4; ++round) ev_run(process().loop.loop(), EVRUN_NOWAIT);
  }

  void write(const Bytes& bytes, size_t piece) {
    if (piece == 0) piece = bytes.size();
    if (bytes.size() > kPieceScaleAbove) piece *= kPieceScale;
    size_t done = 0;
    int stalls = 0;
    while (done < bytes.size()) {
      const size_t length = std::min(piece, bytes.size() - done);
      size_t sent = 0;
      while (sent < length) {
        const ssize_t n = far_.send(bytes.data() + done + sent, length - sent);
        if (n < 0 || !connection_->isSocketOpen()) return;  // the stream is gone
        if (n == 0 && ++stalls > 1000) return;
        sent += static_cast<size_t>(n);
        pump();
      }
      done += length;
    }
  }

  PayloadSet sealedCorrectly_;
  FuzzContext context_;
  FarSide far_;
  std::unique_ptr<FuzzConnection> connection_;
  int connectionFd_ = -1;
  uint64_t counter_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  Session session(kPacketSizes[input.byte() % std::size(kPacketSizes)]);
  for (int i = 0; i < kMaxOperations && !input.atEnd(); ++i) {
    switch (input.byte() % kOperationCount) {
      case kRaw: {
        const std::string bytes = input.bytes(input.u16());
        session.raw(Bytes(bytes.begin(), bytes.end()), input.byte());
        break;
      }
      case kSealed:
        session.sealed(input);
        break;
      case kAdvanceClock:
        session.advanceClock(input.byte() * 0.25);
        break;
      case kReattach:
        session.reattach();
        break;
      case kPeerShutdown:
        session.peerShutdown();
        break;
      case kKindSends:
        session.kindSends(input.byte());
        break;
    }
  }
  return 0;
}

// --- Seeds: programs written with the project's message serialisers.

namespace {

class Program {
 public:
  explicit Program(uint8_t packetSizeChoice) {
    out_.push_back(static_cast<char>(packetSizeChoice));
  }

  Program& sealed(const std::string& payload, uint8_t flags = 0, uint8_t piece = 0) {
    op(kSealed);
    out_.push_back(static_cast<char>(flags));
    u16(payload.size());
    out_ += payload;
    if ((flags & kAlterLength) != 0) u32(0xFFFFFFF0u);
    out_.push_back(static_cast<char>(piece));
    return *this;
  }
  Program& typed(trellisproto::MessageType type, const std::string& body = {}, uint8_t piece = 0) {
    std::string payload(trellisproto::kMessageTypeBytes, '\0');
    trellisproto::writeMessageType(payload.data(), type);
    return sealed(payload + body, 0, piece);
  }
  Program& message(trellisproto::MessageType type, uint8_t piece = 0) {
    const auto sample = fuzzsamples::sampleMessage(type);
    std::string payload;
    trellisproto::serializeWithType(type, sample.get(), &payload);
    return sealed(payload, 0, piece);
  }
  Program& raw(const std::string& bytes, uint8_t piece = 0) {
    op(kRaw);
    u16(bytes.size());
    out_ += bytes;
    out_.push_back(static_cast<char>(piece));
    return *this;
  }
  Program& advance(uint8_t quarters) {
    op(kAdvanceClock);
    out_.push_back(static_cast<char>(quarters));
    return *this;
  }
  Program& reattach() { return op(kReattach); }
  Program& peerShutdown() { return op(kPeerShutdown); }
  Program& kindSends(uint8_t choice) {
    op(kKindSends);
    out_.push_back(static_cast<char>(choice));
    return *this;
  }
  const std::string& bytes() const { return out_; }

 private:
  Program& op(Operation operation) {
    out_.push_back(static_cast<char>(operation));
    return *this;
  }
  void u16(size_t value) {
    out_.push_back(static_cast<char>(value >> 8));
    out_.push_back(static_cast<char>(value));
  }
  void u32(uint32_t value) {
    u16(value >> 16);
    u16(value & 0xFFFF);
  }
  std::string out_;
};

}  // namespace

void writeFuzzSeeds(FuzzSeedSink& seeds) {
  using namespace trellisproto;
  seeds.add("sync-messages", Program(0)
                                 .message(MSG_NOTIFY_UPDATED_METADATA)
                                 .message(MSG_REQUEST_UPDATED_METADATA, 7)
                                 .message(MSG_UPDATED_METADATA, 1)
                                 .message(MSG_FILE_EXISTANCE)
                                 .bytes());
  seeds.add("ping-pong", Program(0)
                             .typed(MSG_PING)
                             .typed(MSG_PONG)
                             .kindSends(1)
                             .typed(MSG_PONG)
                             .sealed("\x01\x02")
                             .sealed("")
                             .bytes());
  seeds.add("handshake-raises-packet-size",
            Program(0)
                .message(MSG_PEER_TO_PEER_INIT_HANDSHAKE)
                .message(MSG_PEER_TO_PEER_CONFIRM_HANDSHAKE)
                .typed(MSG_FILE_TRANSFER_DATA, std::string(3000, 'd'), 200)
                .typed(MSG_PEER_TO_PEER_INIT_HANDSHAKE)
                .typed(MSG_FILE_TRANSFER_DATA, std::string(600, 'e'))
                .bytes());
  seeds.add("long-message", Program(1)
                                .typed(MSG_LONG_MESSAGE_BEGIN, std::string("\x00\x00\x03\xeb", 4))
                                .typed(MSG_LONG_MESSAGE_PART, std::string(2000, 'p'), 3)
                                .typed(MSG_LONG_MESSAGE_END, std::string(10, 'q'))
                                .bytes());
  seeds.add("refused-frames", Program(0)
                                  .typed(MSG_WELCOME, "", 0)
                                  .sealed("\x00\x00\x03\xe9", kWrongIdentifier)
                                  .reattach()
                                  .sealed("\x00\x00\x03\xe9", kWrongNonceId)
                                  .reattach()
                                  .sealed("\x00\x00\x03\xe9", kAlterTag)
                                  .reattach()
                                  .sealed("\x00\x00\x03\xe9", kAlterLength)
                                  .reattach()
                                  .typed(MSG_WELCOME)
                                  .sealed("\x00\x00\x03\xe9", kRepeatCounter)
                                  .bytes());
  seeds.add("kind-closes-and-refuses", Program(3)
                                           .typed(MSG_SYNC_LAYER_GOODBYE)
                                           .reattach()
                                           .typed(MSG_FILE_TRANSFER_ABORT)
                                           .reattach()
                                           .typed(MSG_WELCOME)
                                           .bytes());
  seeds.add("too-large-and-garbage", Program(3)
                                         .sealed(std::string(101, 'x'))
                                         .reattach()
                                         .raw(std::string(40, '\xff'), 5)
                                         .reattach()
                                         .raw("garbage", 1)
                                         .peerShutdown()
                                         .reattach()
                                         .bytes());
  seeds.add("idle-pings-and-timeout", Program(0)
                                          .advance(44)
                                          .typed(MSG_PONG)
                                          .advance(200)
                                          .kindSends(8)
                                          .raw(std::string(20, '\0'))
                                          .advance(44)
                                          .advance(44)
                                          .bytes());
}
