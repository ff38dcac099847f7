// LAN discovery without a socket: announcement passes go to an injected send
// function over an injected interface list, and datagrams are handed in
// directly. Nothing here opens a socket (start() would bind all addresses and
// broadcast on every interface; the lab tests run that in namespaces).
#include "net/discovery/lan_discovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "net/connection_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/proto/broadcast_message.pb.h"

using namespace trellis::foundation;

namespace {

using testnet::Bytes;
using trellisnet::ClientId;
using trellisnet::InterfaceEntry;
using trellisnet::InternetAddress;
using trellisnet::LanDiscovery;

InternetAddress ip(const char* text) { return InternetAddress::fromString(text); }
InterfaceEntry entry(const char* address, const char* mask) { return {ip(address), ip(mask)}; }

struct Report {
  InternetAddress sender;
  int32_t port;
  ClientId id;
};

// Keeps reports in arrival order without filtering or merging repeats, so a test can tell a peer
// reported twice from one reported once.
class RecordingListener : public trellisnet::PeerDiscoveryListener {
 public:
  void onPeerDiscovered(InternetAddress sender, int32_t tcpPort, const ClientId& id) override {
    reports.push_back({sender, tcpPort, id});
  }
  std::vector<Report> reports;
};

struct Datagram {
  InternetAddress destination;
  int32_t port;
  Bytes bytes;
};

// One discovery object on a fake context, with the machine replaced: the
// interface list is `interfaces`, and every datagram is recorded and
// succeeds unless its destination is in `failing`.
class DiscoveryFixture {
 public:
  // Both lambdas capture this, so the fixture has to stay at one address while discovery_ exists.
  // They read interfaces and failing at call time, which lets a test change either between passes.
  DiscoveryFixture()
      : context_(loop_, dir_.path()),
        discovery_(context_, listener,
                   LanDiscovery::Environment{[this] { return interfaces; },
                                             [this](const uint8_t* data, uint32_t size,
                                                    InternetAddress to, int32_t port) -> int32_t {
                                               // Recorded before the outcome is decided, so a send
                                               // that is made to fail still shows up in sent. The
                                               // bytes are copied so that tests can open or replay
                                               // them after the pass has ended.
                                               sent.push_back({to, port, Bytes(data, data + size)});
                                               return failing.count(to.value()) != 0
                                                          ? -1
                                                          : static_cast<int32_t>(size);
                                             }}) {}

  LanDiscovery& discovery() { return discovery_; }
  ClientId ownId() const { return context_.ownClientId(); }
  ManualTimerSource& timers() { return context_.manualTimers(); }

  // Keeps the order of sending, so comparing the result with a list checks the order of
  // destinations as well as the set.
  std::vector<InternetAddress> destinations() const {
    std::vector<InternetAddress> result;
    for (const Datagram& d : sent) result.push_back(d.destination);
    return result;
  }

  std::vector<InterfaceEntry> interfaces;
  // Holds addresses in the numeric form given by InternetAddress::value(), not as text. It starts
  // empty, so sends succeed until a test adds an entry.
  std::set<uint32_t> failing;
  std::vector<Datagram> sent;
  RecordingListener listener;

 private:
  trellisnet::NetEventLoop loop_;  // never run: nothing here waits on it
  TempDir dir_;
  testnet::FakeNetContext context_;
  // Declared last so that it is built after the context, listener and lists it uses and destroyed
  // before them. Moving it up would let it refer to members that do not exist yet.
  LanDiscovery discovery_;
};

// The expected plaintext, written out by hand so that the check does not lean on the encoder under
// test. It is 2 + 16 + 6 = 24 bytes for a 16-byte id. The last three bytes are the port as a
// protobuf varint, low seven bits first: 49 + 106 * 128 + 1 * 16384 = 30001.
Bytes announcementBytes(const ClientId& id) {
  Bytes bytes = {0x0A, 0x10};
  bytes.insert(bytes.end(), id.bytes.begin(), id.bytes.end());
  const Bytes tail = {0x10, 0x01, 0x18, 0xB1, 0xEA, 0x01};
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

TEST(LanDiscovery, AnnouncesToTheGroupAndEachNetworksBroadcastAddress) {
  struct Case {
    const char* name;
    std::vector<InterfaceEntry> interfaces;
    std::vector<const char*> destinations;
  };
  const std::vector<Case> cases = {
      {"loopback only: no multicast", {entry("127.0.0.1", "255.0.0.0")}, {"127.255.255.255"}},
      {"a /24 beside loopback",
       {entry("127.0.0.1", "255.0.0.0"), entry("192.168.1.20", "255.255.255.0")},
       {"224.0.0.100", "127.255.255.255", "192.168.1.255"}},
      {"a /8", {entry("10.1.2.3", "255.0.0.0")}, {"224.0.0.100", "10.255.255.255"}},
      {"a /32 has no network to broadcast to",
       {entry("10.9.9.9", "255.255.255.255")},
       {"224.0.0.100"}},
      {"a second loopback address still sends no multicast",
       {entry("127.0.0.1", "255.0.0.0"), entry("127.0.1.1", "255.255.0.0")},
       {"127.255.255.255", "127.0.255.255"}},
      {"no interfaces", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryFixture f;
    f.interfaces = c.interfaces;
    f.discovery().announce();
    std::vector<InternetAddress> expected;
    for (const char* text : c.destinations) expected.push_back(ip(text));
    EXPECT_EQ(f.destinations(), expected);
    for (const Datagram& d : f.sent) EXPECT_EQ(d.port, 30001);
  }
}

TEST(LanDiscovery, AnnouncementIsTheSealedIdVersionAndPortWithOneCounterPerDatagram) {
  DiscoveryFixture f;
  f.interfaces = {entry("127.0.0.1", "255.0.0.0"), entry("192.168.1.20", "255.255.255.0")};
  f.discovery().announce();
  f.discovery().announce();
  ASSERT_EQ(f.sent.size(), 6u);
  for (size_t i = 0; i < f.sent.size(); ++i) {
    SCOPED_TRACE(i);
    testnet::OpenedFrame opened;
    ASSERT_TRUE(testnet::openFrame(f.sent[i].bytes, testnet::testLanKey(), opened));
    EXPECT_EQ(opened.identifier, trellisnet::LanBroadcastProtocolId);
    EXPECT_EQ(opened.payload, announcementBytes(f.ownId()));
    // 24 bytes of plaintext plus 52 of framing. The plaintext therefore starts at offset 52, and
    // the 24-byte nonce at offset 12: a 16-byte id, then an 8-byte counter.
    EXPECT_EQ(f.sent[i].bytes.size(), 24u + 52u);
    // One nonce id for the object's life; the counter starts at 0.
    EXPECT_TRUE(
        std::equal(opened.nonce.begin(), opened.nonce.begin() + 16, f.sent[0].bytes.begin() + 12));
    // The counter advances per datagram, not per pass, so the three copies sent in one pass carry
    // different values. Across the two passes it runs from 0 to 5.
    EXPECT_EQ(testnet::getBigEndian(opened.nonce.data() + 16, 8), i);
  }
}

TEST(LanDiscovery, IntervalsDoubleToTheirLimitAndAFailedSendStartsThemAgain) {
  DiscoveryFixture f;
  f.interfaces = {entry("127.0.0.1", "255.0.0.0"), entry("192.168.1.20", "255.255.255.0")};
  // Each pass arms the timer with the next interval; the timer runs the
  // following passes itself.
  const std::vector<int32_t> intervals = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512};
  EXPECT_EQ(f.discovery().announceInterval(), intervals[0]);
  f.discovery().announce();
  // The interval is doubled during the pass and the timer armed with the result: the first pass
  // starts at 1 and leaves 2. The last two entries are both 512, which shows that the limit holds
  // once reached.
  for (size_t pass = 1; pass < intervals.size(); ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(f.discovery().announceInterval(), intervals[pass]);
    EXPECT_DOUBLE_EQ(f.timers().nextDeadlineIn(), intervals[pass]);
    ASSERT_TRUE(f.timers().fireNext());
  }
  // One direct call plus ten timer firings make eleven passes, the length of intervals, with three
  // sends in each: 33 datagrams.
  EXPECT_EQ(f.sent.size(), 3 * (intervals.size()));

  // One failure in a pass, whichever send it is, brings the interval back to
  // 1 s; every destination is still tried. The next good pass doubles again.
  for (const char* failing : {"224.0.0.100", "127.255.255.255", "192.168.1.255"}) {
    SCOPED_TRACE(failing);
    LogCapture log;
    // Replaces the whole set, so exactly one of the three destinations fails. Taking each in turn
    // shows that a success later in the pass does not hide an earlier failure.
    f.failing = {ip(failing).value()};
    f.sent.clear();
    ASSERT_TRUE(f.timers().fireNext());
    EXPECT_EQ(f.sent.size(), 3u);
    // The first round falls back from 512 and the later ones from 2, since the good pass that ends
    // each round leaves 2 behind.
    EXPECT_EQ(f.discovery().announceInterval(), 1);
    EXPECT_DOUBLE_EQ(f.timers().nextDeadlineIn(), 1.0);
    EXPECT_EQ(log.errors(), 1u);
    EXPECT_EQ(log.errors(std::string("Error sending broadcast/multicast packet to ") + failing),
              1u);
    f.failing.clear();
    ASSERT_TRUE(f.timers().fireNext());
    EXPECT_EQ(f.discovery().announceInterval(), 2);
  }
}

// Builds its own discovery object because the fixture's send function can only report full success
// or -1.
TEST(LanDiscovery, ShortSendsCountAsFailures) {
  LogCapture log;
  trellisnet::NetEventLoop loop;
  TempDir dir;
  testnet::FakeNetContext context(loop, dir.path());
  RecordingListener listener;
  LanDiscovery discovery(
      context, listener,
      {[] { return std::vector<InterfaceEntry>{entry("10.1.2.3", "255.0.0.0")}; },
       [](const uint8_t*, uint32_t size, InternetAddress, int32_t) -> int32_t {
         // One byte less than asked is still a positive count, so a sender that looked only for
         // negative results would take it as success.
         return static_cast<int32_t>(size) - 1;
       }});
  discovery.announce();
  discovery.announce();
  EXPECT_EQ(discovery.announceInterval(), 1);
  EXPECT_EQ(log.errors("Sent broadcast/multicast packet which is too short"), 4u);
}

// The plaintext of an announcement built field by field; unset optionals are
// left out.
Bytes announcement(std::optional<std::string> id, std::optional<uint32_t> version,
                   std::optional<uint32_t> port) {
  // A field set to 0 is not the same as one left unset: the cases below expect version 0 to be
  // dropped silently but a missing version to log an error.
  trellisproto::proto::BroadcastMessage message;
  if (id) message.set_client_id(*id);
  if (version) message.set_protocol_version(*version);
  if (port) message.set_tcp_port(*port);
  std::string bytes;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns Bytes.
  EXPECT_TRUE(trellisproto::serializeToString(message, &bytes));
  return Bytes(bytes.begin(), bytes.end());
}

// Seals under a fresh random nonce id at each call, with the counter fixed at 7, so frames from
// separate calls do not look like replays of each other. The defaults make a frame the receiver
// can open; a case overrides just the part it wants wrong.
Bytes sealed(const Bytes& plaintext, const testnet::FrameKey& key = testnet::testLanKey(),
             uint64_t identifier = trellisnet::LanBroadcastProtocolId) {
  return testnet::sealFrame(identifier, key, testnet::nonceOf(randomBytes16(), 7), plaintext);
}

TEST(LanDiscovery, DatagramsAreCheckedInOrderAndOnlyGoodOnesReachTheListener) {
  const ClientId peer = ClientId::random();
  const std::string peerBytes = peer.toByteString();
  testnet::FrameKey otherKey = testnet::testLanKey();
  // A single flipped bit is enough to make a different key; the frame around it stays well formed.
  otherKey[0] ^= 1;

  struct Case {
    const char* name;
    Bytes datagram;
    const char* error;  // the one Error line, or null for none
    std::optional<int32_t> reportedPort;
  };
  Bytes good = sealed(announcement(peerBytes, 1, 30001));
  Bytes longer = good;
  longer.push_back(0);
  Bytes damaged = good;
  damaged[40] ^= 0x40;  // in the tag
  Bytes shortLength = good;
  // Byte 11 is the last and lowest byte of the length field, just before the nonce. Lowering it by
  // one makes the field disagree with the real size by a single byte.
  shortLength[11] -= 1;

  const char* tooShort = "Received multicast packet which is too short";
  const char* identifier = "Received multicast packet with invalid protocol identifier";
  const char* length = "Received multicast packet with invalid internal length";
  const char* parse = "Could not parse multicast packet";
  const char* noVersion = "Received multicast packet without protocol version";
  const char* format = "Multicast packet format error";
  // Cases with a null error and no port are dropped without an Error line: a frame that does not
  // open, another protocol version, or an oversized datagram. The empty announcement lacks every
  // field but expects the version message, which pins the version check ahead of the id and port
  // checks.
  const std::vector<Case> cases = {
      {"good", good, nullptr, 30001},
      {"51 bytes", Bytes(good.begin(), good.begin() + 51), tooShort, {}},
      {"empty", Bytes(), tooShort, {}},
      {"another identifier",
       sealed(announcement(peerBytes, 1, 30001), testnet::testLanKey(), trellisnet::PeerProtocolId),
       identifier,
       {}},
      {"longer than its length field", longer, length, {}},
      {"shorter than its length field", shortLength, length, {}},
      {"another key", sealed(announcement(peerBytes, 1, 30001), otherKey), nullptr, {}},
      {"damaged", damaged, nullptr, {}},
      {"not a message", sealed(Bytes{0xFF, 0xFF, 0xFF}), parse, {}},
      {"no protocol version", sealed(announcement(peerBytes, {}, 30001)), noVersion, {}},
      {"protocol version 2", sealed(announcement(peerBytes, 2, 30001)), nullptr, {}},
      {"protocol version 0", sealed(announcement(peerBytes, 0, 30001)), nullptr, {}},
      {"no client id", sealed(announcement({}, 1, 30001)), format, {}},
      {"15-byte client id", sealed(announcement(peerBytes.substr(1), 1, 30001)), format, {}},
      {"17-byte client id", sealed(announcement(peerBytes + "x", 1, 30001)), format, {}},
      {"no tcp port", sealed(announcement(peerBytes, 1, {})), format, {}},
      {"tcp port 0", sealed(announcement(peerBytes, 1, 0)), format, {}},
      {"tcp port 65536", sealed(announcement(peerBytes, 1, 65536)), format, {}},
      {"tcp port 95537 (30001 once cut to 16 bits)",
       sealed(announcement(peerBytes, 1, 95537)),
       format,
       {}},
      {"tcp port 1", sealed(announcement(peerBytes, 1, 1)), nullptr, 1},
      {"tcp port 65535", sealed(announcement(peerBytes, 1, 65535)), nullptr, 65535},
      {"empty announcement", sealed(Bytes()), noVersion, {}},
      {"larger than any announcement", Bytes(LanDiscovery::kMaxDatagramBytes + 1, 0), nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new receiver for each case, because good, longer, damaged and shortLength share one nonce;
    // with a common receiver, a replay drop could be mistaken for the check being tested.
    DiscoveryFixture f;
    LogCapture log;
    f.discovery().handleDatagram(c.datagram.data(), c.datagram.size(), ip("10.0.0.7"));
    // Counts all Error lines, and the next check counts the expected text, so an extra message
    // fails the case as well as a wrong one.
    EXPECT_EQ(log.errors(), c.error != nullptr ? 1u : 0u);
    if (c.error != nullptr) {
      EXPECT_EQ(log.errors(c.error), 1u);
    }
    // Stops here on a mismatch, since the lines below index the first report.
    ASSERT_EQ(f.listener.reports.size(), c.reportedPort ? 1u : 0u);
    if (c.reportedPort) {
      EXPECT_EQ(f.listener.reports[0].sender, ip("10.0.0.7"));
      EXPECT_EQ(f.listener.reports[0].port, *c.reportedPort);
      EXPECT_EQ(f.listener.reports[0].id, peer);
    }
  }
}

TEST(LanDiscovery, OwnAnnouncementsAreIgnoredAndAnotherDevicesAreReportedEachTime) {
  DiscoveryFixture a;
  DiscoveryFixture b;
  a.interfaces = {entry("192.168.1.20", "255.255.255.0")};
  a.discovery().announce();
  a.discovery().announce();
  // Two passes to the group and to 192.168.1.255. With no loopback interface listed there is no
  // third destination.
  ASSERT_EQ(a.sent.size(), 4u);
  LogCapture log;
  for (const Datagram& d : a.sent) {
    // Both objects get identical bytes from the same sender address, so the different outcome
    // comes from who is receiving and not from the datagram.
    a.discovery().handleDatagram(d.bytes.data(), d.bytes.size(), ip("192.168.1.20"));
    b.discovery().handleDatagram(d.bytes.data(), d.bytes.size(), ip("192.168.1.20"));
  }
  EXPECT_TRUE(a.listener.reports.empty());
  // Each announcement carries a higher counter: every one is reported.
  ASSERT_EQ(b.listener.reports.size(), 4u);
  for (const Report& r : b.listener.reports) {
    EXPECT_EQ(r.sender, ip("192.168.1.20"));
    EXPECT_EQ(r.port, 30001);
    EXPECT_EQ(r.id, a.ownId());
  }
  EXPECT_EQ(log.errors(), 0u);
}

// A captured announcement sent again, from its own address or another,
// carries a counter already taken from that peer under the same nonce id:
// it is dropped. A higher counter, or another nonce id (the peer started
// again), is taken.
TEST(LanDiscovery, AReplayedAnnouncementIsDropped) {
  DiscoveryFixture a;
  DiscoveryFixture b;
  a.interfaces = {entry("192.168.1.20", "255.255.255.0")};
  for (int i = 0; i < 3; ++i) a.discovery().announce();
  ASSERT_EQ(a.sent.size(), 6u);
  // Hands datagram index of a to b as if it came from the given address, and tells whether b
  // reported it. With two datagrams per pass, index equals the counter inside, 0 to 5.
  const auto deliver = [&](size_t index, const char* from) {
    const Bytes& bytes = a.sent.at(index).bytes;
    const size_t before = b.listener.reports.size();
    b.discovery().handleDatagram(bytes.data(), bytes.size(), ip(from));
    return b.listener.reports.size() > before;
  };
  LogCapture log;
  EXPECT_TRUE(deliver(2, "192.168.1.20"));
  EXPECT_FALSE(deliver(2, "192.168.1.20"));  // the same again
  EXPECT_FALSE(deliver(2, "192.168.1.66"));  // from another address
  EXPECT_FALSE(deliver(0, "192.168.1.66"));  // an older one
  EXPECT_TRUE(deliver(3, "192.168.1.20"));
  // Counter 4 is skipped here: a gap is accepted, as lost datagrams would leave one.
  EXPECT_TRUE(deliver(5, "192.168.1.20"));
  // Counter 4 was never delivered before, yet it is dropped because 5 has been taken. What matters
  // is being above the highest counter so far, so a datagram that arrives late is lost too.
  EXPECT_FALSE(deliver(4, "192.168.1.20"));
  // The same device started again: a new nonce id, counting from 0.
  const Bytes restarted = testnet::sealFrame(
      trellisnet::LanBroadcastProtocolId, testnet::testLanKey(),
      testnet::nonceOf(randomBytes16(), 0), announcement(a.ownId().toByteString(), 1, 30001));
  b.discovery().handleDatagram(restarted.data(), restarted.size(), ip("192.168.1.20"));
  // Counters 2, 3 and 5 make three reports and the restarted device the fourth. Its counter of 0
  // is accepted because the comparison applies within one nonce id.
  EXPECT_EQ(b.listener.reports.size(), 4u);
  // Replays are dropped without an Error line, so repeated datagrams do not fill the log.
  EXPECT_EQ(log.errors(), 0u);
}

}  // namespace
