// The handling of received LAN announcement datagrams, interleaved with
// announcement passes, on a discovery object whose socket never opens: the
// datagrams are handed to handleDatagram, the passes run over an interface
// list of the input and send through a recording function.
//
// The input is a short program; each operation starts with a byte:
//   0  a raw datagram: the sender's address (32 bits), a 16-bit size and the
//      bytes (missing bytes are zeros)
//   1  a sealed announcement: the sender's address, a flags byte (sealed with
//      another key, another protocol identifier, an altered length field, an
//      altered tag), the nonce's counter (64 bits), a 16-bit plaintext size
//      and the plaintext (missing bytes are zeros); the frame is built by the
//      target's own codec, independent of the library's
//   2  an announcement pass over up to 3 interfaces (address and mask, 32
//      bits each) whose sends succeed, fail or come up short as a byte of
//      each says; every datagram it sent then comes back, as the device's
//      own announcement does through the multicast group
//
// Checked: a datagram reaches the listener exactly when an independent
// reading says it should: at most 564 bytes, the frame's identifier and
// length right, opened by the LAN key, a BroadcastMessage of protocol
// version 1 with a 16-byte client id other than this device's own and a TCP
// port from 1 to 65535, whose nonce is no replay (under the nonce id of the
// peer's last announcement taken, its counter must be above that one's); the
// report then carries the datagram's sender, that port and that id, once. Every announcement sent
// is one such datagram carrying this device's id, version 1 and port 30001, with a nonce no earlier
// announcement of the object used; it goes to port 30001; its own return reaches nobody.
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "fuzz/fuzz_target.h"
#include "net/discovery/lan_discovery.h"
#include "net/platform/dns_cache.h"
#include "net/platform/event_loop.h"
#include "net/transport/net_context.h"
#include "net/transport/packet_frame.h"
#include "support/manual_timers.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/proto/broadcast_message.pb.h"

using namespace trellis::foundation;

namespace {

using testnet::Bytes;
using trellisnet::ClientId;
using trellisnet::InterfaceEntry;
using trellisnet::InternetAddress;
using trellisnet::LanDiscovery;
using trellisproto::proto::BroadcastMessage;

constexpr int kMaxOperations = 32;
constexpr size_t kMaxInterfaces = 3;
constexpr size_t kFrameOverhead = 52;
constexpr uint32_t kHighestPort = 65535;

enum Operation : uint8_t {
  kRawDatagram = 0,
  kSealedAnnouncement = 1,
  kAnnouncePass = 2,
  kOperationCount = 3,
};

enum SealFlags : uint8_t {
  kOtherKey = 1 << 0,
  kOtherIdentifier = 1 << 1,
  kAlterLength = 1 << 2,
  kAlterTag = 1 << 3,
};

// How an announcement pass's send to one interface's address ends.
enum SendOutcome : uint8_t { kSent = 0, kFailed = 1, kShort = 2, kOutcomeCount = 3 };

testnet::FrameKey theLanKey() {
  testnet::FrameKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x30 + i);
  return key;
}

testnet::FrameKey otherKey() {
  testnet::FrameKey key = theLanKey();
  key[31] ^= 0x01;
  return key;
}

ClientId ownDeviceId() {
  ClientId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(0x10 + i);
  return id;
}

// What lives for the whole process: the loop (never run) and the
// never-started resolver a context has to offer.
struct Process {
  Process() : resolver(loop) {}
  trellisnet::NetEventLoop loop;
  trellisnet::DnsResolutionCache resolver;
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
  ClientId ownClientId() const override { return ownDeviceId(); }
  ::Key lanKey() const override { return theLanKey(); }
  ::Key accountKey() const override { return ::Key{}; }
  std::string email() const override { return std::string(); }
  trellisnet::ClientDescription clientDescription() const override { return {}; }
  std::string incomingDirectory() const override { return "/nonexistent/incoming"; }
  bool isOnMobileInternet() override { return false; }
  std::optional<int64_t> takeExpectedFile(const trellisnet::ClientId&,
                                          const std::string&) override {
    return std::nullopt;
  }
  void forgetExpectedFiles(const trellisnet::ClientId&) override {}

 private:
  ManualTimerSource timers_;
};

struct Report {
  InternetAddress sender;
  int32_t port;
  ClientId id;
};

class RecordingListener : public trellisnet::PeerDiscoveryListener {
 public:
  void onPeerDiscovered(InternetAddress sender, int32_t tcpPort, const ClientId& id) override {
    reports.push_back({sender, tcpPort, id});
  }
  std::vector<Report> reports;
};

// The report a datagram should give, read independently of the discovery
// code (the frame through the test codec); false when it should give none.
bool expectedReport(const Bytes& datagram, InternetAddress sender, Report& report) {
  if (datagram.size() > LanDiscovery::kMaxDatagramBytes) return false;
  testnet::OpenedFrame opened;
  if (!testnet::openFrame(datagram, theLanKey(), opened) ||
      opened.identifier != trellisnet::LanBroadcastProtocolId) {
    return false;
  }
  BroadcastMessage message;
  if (!trellisproto::parseFromArray(message, opened.payload.data(), opened.payload.size())) {
    return false;
  }
  if (!message.has_protocol_version() || message.protocol_version() != 1) return false;
  if (!message.has_client_id() || message.client_id().size() != 16) return false;
  if (!message.has_tcp_port() || message.tcp_port() < 1 || message.tcp_port() > kHighestPort) {
    return false;
  }
  ClientId id;
  ClientId::fromByteString(message.client_id(), id);
  if (id == ownDeviceId()) return false;
  report = {sender, static_cast<int32_t>(message.tcp_port()), id};
  return true;
}

struct SentDatagram {
  InternetAddress destination;
  int32_t port;
  Bytes bytes;
};

class Session {
 public:
  Session()
      : discovery_(context_, listener_,
                   LanDiscovery::Environment{
                       [this] { return interfaces_; },
                       [this](const uint8_t* data, uint32_t size, InternetAddress to,
                              int32_t port) { return send(data, size, to, port); }}) {}

  void receive(const Bytes& datagram, InternetAddress sender) {
    listener_.reports.clear();
    discovery_.handleDatagram(datagram.data(), datagram.size(), sender);
    Report expected;
    if (!expectedReport(datagram, sender, expected)) {
      fuzzCheck(listener_.reports.empty(), "a datagram that names no peer reached the listener");
      return;
    }
    if (isReplay(expected.id, datagram)) {
      fuzzCheck(listener_.reports.empty(), "a replayed announcement reached the listener");
      return;
    }
    fuzzCheck(listener_.reports.size() == 1, "an announcement of a peer was not reported once");
    const Report& report = listener_.reports[0];
    fuzzCheck(report.sender == expected.sender, "a report names another sender");
    fuzzCheck(report.port == expected.port && report.port >= 1 &&
                  report.port <= static_cast<int32_t>(kHighestPort),
              "a report names another port than the one announced");
    fuzzCheck(report.id == expected.id && report.id != ownDeviceId(),
              "a report names another client id than the one announced");
  }

  void announcePass(std::vector<InterfaceEntry> interfaces, std::vector<SendOutcome> outcomes) {
    interfaces_ = std::move(interfaces);
    outcomes_ = std::move(outcomes);
    sent_.clear();
    discovery_.announce();
    const int32_t interval = discovery_.announceInterval();
    fuzzCheck(interval >= LanDiscovery::kFirstAnnounceInterval &&
                  interval <= LanDiscovery::kMaxAnnounceInterval,
              "the announce interval left its range");
    for (const SentDatagram& datagram : sent_) checkAnnouncement(datagram);
    // The device's own announcements come back through the group.
    for (const SentDatagram& datagram : sent_) {
      listener_.reports.clear();
      discovery_.handleDatagram(datagram.bytes.data(), datagram.bytes.size(), datagram.destination);
      fuzzCheck(listener_.reports.empty(), "the device's own announcement reached the listener");
    }
  }

 private:
  // The frame's nonce follows its identifier (8 bytes) and length (4).
  bool isReplay(const ClientId& peer, const Bytes& datagram) {
    std::array<uint8_t, 16> nonceId;
    std::copy(datagram.begin() + 12, datagram.begin() + 28, nonceId.begin());
    const uint64_t counter = testnet::getBigEndian(datagram.data() + 28, 8);
    const std::string key = peer.toByteString();
    const auto last = lastNonces_.find(key);
    if (last != lastNonces_.end() && last->second.first == nonceId &&
        counter <= last->second.second) {
      return true;
    }
    lastNonces_[key] = {nonceId, counter};
    return false;
  }

  int32_t send(const uint8_t* data, uint32_t size, InternetAddress to, int32_t port) {
    sent_.push_back({to, port, Bytes(data, data + size)});
    const SendOutcome outcome =
        outcomes_.empty() ? kSent : outcomes_[(sent_.size() - 1) % outcomes_.size()];
    switch (outcome) {
      case kFailed:
        return -1;
      case kShort:
        return static_cast<int32_t>(size / 2);
      default:
        return static_cast<int32_t>(size);
    }
  }

  void checkAnnouncement(const SentDatagram& datagram) {
    fuzzCheck(datagram.port == LanDiscovery::kDiscoveryPort,
              "an announcement went to another port");
    fuzzCheck(datagram.bytes.size() >= kFrameOverhead &&
                  datagram.bytes.size() <= LanDiscovery::kMaxDatagramBytes,
              "an announcement does not fit a datagram");
    testnet::OpenedFrame opened;
    fuzzCheck(testnet::openFrame(datagram.bytes, theLanKey(), opened),
              "an announcement does not open with the LAN key");
    fuzzCheck(opened.identifier == trellisnet::LanBroadcastProtocolId,
              "an announcement carries another protocol identifier");
    fuzzCheck(nonces_.insert(opened.nonce).second, "an announcement reused a nonce");
    BroadcastMessage message;
    fuzzCheck(trellisproto::parseFromArray(message, opened.payload.data(), opened.payload.size()),
              "an announcement does not parse");
    fuzzCheck(message.client_id() == ownDeviceId().toByteString() &&
                  message.has_protocol_version() && message.protocol_version() == 1 &&
                  message.has_tcp_port() &&
                  message.tcp_port() == static_cast<uint32_t>(trellisnet::kPeerPort),
              "an announcement does not carry this device's id, version 1 and port 30001");
  }

  FuzzContext context_;
  RecordingListener listener_;
  std::vector<InterfaceEntry> interfaces_;
  std::vector<SendOutcome> outcomes_;
  std::vector<SentDatagram> sent_;
  std::set<testnet::FrameNonce> nonces_;
  // Per peer, the nonce id and counter of its last announcement taken.
  std::map<std::string, std::pair<std::array<uint8_t, 16>, uint64_t>> lastNonces_;
  LanDiscovery discovery_;
};

Bytes readBytes(FuzzInput& input, size_t declared) {
  const std::string given = input.bytes(declared);
  Bytes bytes(given.begin(), given.end());
  bytes.resize(declared, 0);
  return bytes;
}

Bytes sealedAnnouncement(FuzzInput& input) {
  const uint8_t flags = input.byte();
  const uint64_t counter = input.u64();
  const Bytes plaintext = readBytes(input, input.u16());
  std::array<uint8_t, 16> nonceId;
  for (size_t i = 0; i < nonceId.size(); ++i) nonceId[i] = static_cast<uint8_t>(0xC0 + i);
  Bytes frame =
      testnet::sealFrame((flags & kOtherIdentifier) != 0 ? trellisnet::PeerProtocolId
                                                         : trellisnet::LanBroadcastProtocolId,
                         (flags & kOtherKey) != 0 ? otherKey() : theLanKey(),
                         testnet::nonceOf(nonceId, counter), plaintext);
  if ((flags & kAlterLength) != 0) frame[11] ^= input.byte() | 1;
  if ((flags & kAlterTag) != 0) frame[36] ^= 0x80;
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  Session session;
  for (int i = 0; i < kMaxOperations && !input.atEnd(); ++i) {
    switch (input.byte() % kOperationCount) {
      case kRawDatagram: {
        const InternetAddress sender(input.u32());
        session.receive(readBytes(input, input.u16()), sender);
        break;
      }
      case kSealedAnnouncement: {
        const InternetAddress sender(input.u32());
        session.receive(sealedAnnouncement(input), sender);
        break;
      }
      case kAnnouncePass: {
        std::vector<InterfaceEntry> interfaces(input.byte() % (kMaxInterfaces + 1));
        std::vector<SendOutcome> outcomes;
        for (InterfaceEntry& entry : interfaces) {
          entry.address = InternetAddress(input.u32());
          entry.mask = InternetAddress(input.u32());
          outcomes.push_back(static_cast<SendOutcome>(input.byte() % kOutcomeCount));
        }
        session.announcePass(std::move(interfaces), std::move(outcomes));
        break;
      }
    }
  }
  return 0;
}

// --- Seeds: announcements written with the project's message serialiser.

namespace {

void putU16(std::string& out, size_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void putU32(std::string& out, uint32_t value) {
  putU16(out, value >> 16);
  putU16(out, value & 0xFFFF);
}

void putU64(std::string& out, uint64_t value) {
  putU32(out, static_cast<uint32_t>(value >> 32));
  putU32(out, static_cast<uint32_t>(value));
}

std::string announcement(const std::string& id, uint32_t version, uint32_t port) {
  BroadcastMessage message;
  message.set_client_id(id);
  message.set_protocol_version(version);
  message.set_tcp_port(port);
  std::string out;
  trellisproto::serializeToString(message, &out);
  return out;
}

std::string peerIdBytes() {
  std::string id;
  for (int i = 0; i < 16; ++i) id.push_back(static_cast<char>(0x80 + i));
  return id;
}

class Program {
 public:
  Program& sealed(const std::string& plaintext, uint8_t flags = 0, uint32_t sender = 0xC0A80114,
                  uint64_t counter = 0) {
    out_.push_back(static_cast<char>(kSealedAnnouncement));
    putU32(out_, sender);
    out_.push_back(static_cast<char>(flags));
    putU64(out_, counter);
    putU16(out_, plaintext.size());
    out_ += plaintext;
    if ((flags & kAlterLength) != 0) out_.push_back(0x01);
    return *this;
  }
  Program& raw(const std::string& bytes, uint32_t sender = 0x0A000001) {
    out_.push_back(static_cast<char>(kRawDatagram));
    putU32(out_, sender);
    putU16(out_, bytes.size());
    out_ += bytes;
    return *this;
  }
  Program& pass(const std::vector<std::pair<uint32_t, uint32_t>>& interfaces,
                SendOutcome outcome = kSent) {
    out_.push_back(static_cast<char>(kAnnouncePass));
    out_.push_back(static_cast<char>(interfaces.size()));
    for (const auto& [address, mask] : interfaces) {
      putU32(out_, address);
      putU32(out_, mask);
      out_.push_back(static_cast<char>(outcome));
    }
    return *this;
  }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

}  // namespace

void writeFuzzSeeds(FuzzSeedSink& seeds) {
  const std::string peer = peerIdBytes();
  seeds.add("peer-announces", Program()
                                  .sealed(announcement(peer, 1, 30001))
                                  .sealed(announcement(peer, 1, 30001), 0, 0x0A000002, 1)
                                  .bytes());
  seeds.add("ports-and-versions", Program()
                                      .sealed(announcement(peer, 1, 0))
                                      .sealed(announcement(peer, 1, 65535))
                                      .sealed(announcement(peer, 1, 65536))
                                      .sealed(announcement(peer, 2, 30001))
                                      .sealed(announcement(peer, 0, 30001))
                                      .bytes());
  BroadcastMessage withoutVersion;
  withoutVersion.set_client_id(peer);
  withoutVersion.set_tcp_port(30001);
  BroadcastMessage withoutPort;
  withoutPort.set_client_id(peer);
  withoutPort.set_protocol_version(1);
  std::string noVersion, noPort;
  trellisproto::serializeToString(withoutVersion, &noVersion);
  trellisproto::serializeToString(withoutPort, &noPort);
  seeds.add("missing-fields", Program()
                                  .sealed(noVersion)
                                  .sealed(noPort)
                                  .sealed(announcement(peer.substr(0, 15), 1, 30001))
                                  .sealed(announcement(peer + "x", 1, 30001))
                                  .sealed("")
                                  .sealed("\xff\xff\xff")
                                  .bytes());
  seeds.add("own-id",
            Program().sealed(announcement(ownDeviceId().toByteString(), 1, 30001)).bytes());
  seeds.add("refused-frames", Program()
                                  .sealed(announcement(peer, 1, 30001), kOtherKey)
                                  .sealed(announcement(peer, 1, 30001), kOtherIdentifier)
                                  .sealed(announcement(peer, 1, 30001), kAlterLength)
                                  .sealed(announcement(peer, 1, 30001), kAlterTag)
                                  .sealed(std::string(LanDiscovery::kMaxAnnouncementBytes + 1, 'x'))
                                  .raw(std::string(51, '\0'))
                                  .raw("")
                                  .raw(std::string(LanDiscovery::kMaxDatagramBytes + 1, '\xb8'))
                                  .bytes());
  seeds.add("announce-passes",
            Program()
                .pass({{0x7F000001, 0xFF000000}, {0xC0A80114, 0xFFFFFF00}})
                .sealed(announcement(peer, 1, 30001))
                .pass({{0x0A010203, 0xFF000000}, {0x0A090909, 0xFFFFFFFF}}, kFailed)
                .pass({{0x0A010203, 0x00000000}}, kShort)
                .pass({})
                .bytes());
}
