#include "net/transport/tcp_connection.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/connection_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/messages.h"

namespace trellisnet {
namespace {

using testnet::Bytes;
using testnet::FakeNetContext;
using testnet::FramePeer;
using testnet::TestConnection;
using testnet::TestSocket;
using testnet::typedPayload;

Bytes pattern(size_t size, uint8_t seed = 0) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : context_(loop_.loop(), dir_ / "incoming") {}
  ~ConnectionTest() override { destroy(); }

  void create(int32_t maxPacketSize = 512) {
    loop_.call([&] {
      connection_ = std::make_unique<TestConnection>(context_, maxPacketSize);
      return 0;
    });
  }
  void destroy() {
    loop_.call([&] {
      connection_.reset();
      return 0;
    });
  }

  // A fresh connection to a fresh test listener, established, with both
  // sides' nonce ids known to each other.
  void connectToPeer(int32_t maxPacketSize = 512) {
    destroy();
    create(maxPacketSize);
    peer_ = FramePeer();
    listener_ = TestSocket::listenLoopback();
    const int port = listener_.port();
    loop_.call([&] {
      c().peerNonceId = peer_.nonceId;
      c().connect(InternetAddress::loopback(), port, 10.0, -1.0);
      return 0;
    });
    peer_.socket = listener_.accept();
    peer_.socket.setNoDelay();
    peer_.expectedNonceId = loop_.call([&] { return c().ownNonceId; });
    ASSERT_TRUE(loop_.waitUntil([&] { return c().isEstablished(); }));
  }

  TestConnection& c() { return *connection_; }
  template <typename F>
  auto onLoop(F function) {
    return loop_.call(function);
  }
  void advance(double seconds) {
    onLoop([&] {
      context_.manualTimers().advance(seconds);
      return 0;
    });
  }
  bool waitFor(const std::function<bool()>& predicate) { return loop_.waitUntil(predicate); }

  LogCapture log_;
  TempDir dir_;
  LoopThread loop_;
  FakeNetContext context_;
  std::unique_ptr<TestConnection> connection_;
  TestSocket listener_;
  FramePeer peer_;
};

TEST_F(ConnectionTest, PacketsTravelBothWaysSealedWithGrowingCounters) {
  connectToPeer();
  EXPECT_EQ(onLoop([&] { return c().establishedEvents; }), 1);
  EXPECT_TRUE(onLoop([&] { return c().isOutgoing() && c().isActive(); }));

  const Bytes first = typedPayload(1001, pattern(100));
  const Bytes second = typedPayload(1002, pattern(3, 9));
  peer_.send(first);
  peer_.send(second);
  ASSERT_TRUE(waitFor([&] { return c().packets.size() == 2; }));
  EXPECT_EQ(onLoop([&] { return c().packets; }), (std::vector<Bytes>{first, second}));

  trellisproto::proto::FileTransferMessage message;
  message.set_file_id("F00D");
  const std::string body = message.SerializeAsString();
  onLoop([&] {
    c().sendFunction([](PlaintextBuffer& buffer) {
      const Bytes payload = typedPayload(4321, pattern(40));
      std::memcpy(buffer.payload(), payload.data(), payload.size());
      buffer.length = static_cast<int32_t>(payload.size());
      return MessageSendStatus::SENT_LAST;
    });
    auto owned = std::make_unique<trellisproto::proto::FileTransferMessage>(message);
    return c().send(OutgoingMessage(ClientId(), trellisproto::MSG_FILE_TRANSFER, std::move(owned)));
  });
  EXPECT_EQ(peer_.receive(), typedPayload(4321, pattern(40)));
  EXPECT_EQ(peer_.receive(), typedPayload(2001, Bytes(body.begin(), body.end())));
  EXPECT_EQ(log_.errors(), 0u);
}

TEST_F(ConnectionTest, AFrameSplitOverManySmallReadsIsReassembled) {
  connectToPeer();
  const Bytes payload = typedPayload(1003, pattern(300));
  const Bytes frame = peer_.frame(payload);
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    peer_.socket.sendAll(&frame[i], 1);
    ASSERT_TRUE(waitFor([&] { return c().readPosition() == static_cast<int32_t>(i + 1); })) << i;
  }
  peer_.socket.sendAll(&frame.back(), 1);
  ASSERT_TRUE(waitFor([&] { return c().packets.size() == 1; }));
  EXPECT_EQ(onLoop([&] { return c().packets[0]; }), payload);
  EXPECT_EQ(onLoop([&] { return c().readPosition(); }), 0);
}

TEST_F(ConnectionTest, SeveralFramesInOneReadAreAllHandledInOrder) {
  connectToPeer();
  Bytes burst;
  std::vector<Bytes> payloads;
  for (int i = 0; i < 5; ++i) {
    payloads.push_back(typedPayload(1100 + i, pattern(i * 97, static_cast<uint8_t>(i))));
    const Bytes frame = peer_.frame(payloads.back());
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  // A frame with an empty plaintext and one shorter than a type code both
  // reach the kind.
  payloads.push_back(Bytes());
  payloads.push_back(Bytes{0x01, 0x02});
  for (size_t i = payloads.size() - 2; i < payloads.size(); ++i) {
    const Bytes frame = peer_.frame(payloads[i]);
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  peer_.socket.sendAll(burst);
  ASSERT_TRUE(waitFor([&] { return c().packets.size() == payloads.size(); }));
  EXPECT_EQ(onLoop([&] { return c().packets; }), payloads);
}

// Each fault tears the connection down with its line, runs the kind's loss
// handling once, and closes the socket.
TEST_F(ConnectionTest, BadFramesTearTheConnectionDown) {
  struct Case {
    const char* name;
    std::function<Bytes(FramePeer&)> frames;
    std::vector<std::string> lines;
  };
  const Bytes ping = typedPayload(1001);
  const Case cases[] = {
      {"repeated counter",
       [&](FramePeer& p) {
         Bytes a = p.frame(ping);
         p.counter = 1;
         const Bytes b = p.frame(ping);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       },
       {"Test connection: Received TCP packet with invalid nonce counter: 1 <= 1",
        "Test connection: Invalid nonce -> teardown"}},
      {"smaller counter",
       [&](FramePeer& p) {
         p.counter = 5;
         Bytes a = p.frame(ping);
         p.counter = 3;
         const Bytes b = p.frame(ping);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       },
       {"invalid nonce counter: 3 <= 5", "Invalid nonce -> teardown"}},
      {"wrong nonce id",
       [&](FramePeer& p) {
         p.nonceId[0] ^= 1;
         return p.frame(ping);
       },
       {"Received TCP packet with invalid nonce id", "Invalid nonce -> teardown"}},
      {"flipped byte",
       [&](FramePeer& p) {
         Bytes a = p.frame(ping);
         a[a.size() - 2] ^= 0x80;
         return a;
       },
       {"Test connection: Could not authenticate tcp msg -> teardown"}},
      {"wrong key",
       [&](FramePeer& p) {
         p.key[3] ^= 1;
         return p.frame(ping);
       },
       {"Could not authenticate tcp msg -> teardown"}},
      {"wrong protocol identifier",
       [&](FramePeer& p) { return p.frame(ping, ControlProtocolId); },
       {"Test connection: Received TCP packet with invalid protocol identifier"}},
      // Refused on the header alone: nothing more is sent or awaited.
      {"length field one above the buffer",
       [&](FramePeer& p) {
         Bytes header = p.frame(pattern(513));
         header.resize(36);
         return header;
       },
       {"Test connection: Received TCP packet which is too large -> teardown"}},
      {"length field beyond 32 bits with the header",
       [&](FramePeer& p) {
         Bytes header = p.frame(ping);
         header.resize(36);
         testnet::putBigEndian(header.data() + 8, 0xFFFFFFFFu, 4);
         return header;
       },
       {"Received TCP packet which is too large -> teardown"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    connectToPeer();
    log_.clear();
    peer_.socket.sendAll(test.frames(peer_));
    ASSERT_TRUE(waitFor([&] { return c().losses == 1; }));
    for (const std::string& line : test.lines) EXPECT_EQ(log_.errors(line), 1u) << line;
    EXPECT_EQ(log_.errors(), test.lines.size());
    EXPECT_FALSE(onLoop([&] { return c().isSocketOpen() || c().isActive(); }));
    EXPECT_TRUE(peer_.socket.peerClosed());
  }
}

TEST_F(ConnectionTest, AKindThatClosesWhileHandlingEndsTheRead) {
  connectToPeer();
  onLoop([&] {
    c().onPacket = [&](PlaintextBuffer&) {
      c().close(false);
      return true;
    };
    return 0;
  });
  Bytes burst = peer_.frame(typedPayload(1001));
  const Bytes second = peer_.frame(typedPayload(1002));
  burst.insert(burst.end(), second.begin(), second.end());
  peer_.socket.sendAll(burst);
  ASSERT_TRUE(waitFor([&] { return c().losses == 1; }));
  EXPECT_EQ(onLoop([&] { return c().packets.size(); }), 1u);
  EXPECT_EQ(log_.errors(), 0u);
}

TEST_F(ConnectionTest, TheLargestFrameIsAccepted) {
  connectToPeer(512);
  const Bytes payload = pattern(512);
  peer_.send(payload);
  ASSERT_TRUE(waitFor([&] { return c().packets.size() == 1; }));
  EXPECT_EQ(onLoop([&] { return c().packets[0]; }), payload);
}

TEST_F(ConnectionTest, PingsAreAnsweredAheadOfTheKind) {
  connectToPeer();
  peer_.send(typedPayload(100));
  EXPECT_EQ(peer_.receive(), typedPayload(101));
  // A pong nobody asked for: handed to the kind, the count stays at 0.
  peer_.send(typedPayload(101));
  ASSERT_TRUE(waitFor([&] { return c().pongs == 1; }));
  EXPECT_EQ(onLoop([&] { return c().outstandingPings(); }), 0);
  EXPECT_TRUE(onLoop([&] { return c().isQuiet() && c().packets.empty(); }));
}

TEST_F(ConnectionTest, UnaskedPongsDoNotSwitchOffTheIdleTimeOut) {
  connectToPeer();
  for (int i = 0; i < 3; ++i) peer_.send(typedPayload(101));
  ASSERT_TRUE(waitFor([&] { return c().pongs == 3; }));
  // The next ping is still awaited: left unanswered, it tears the link down.
  advance(10);
  EXPECT_EQ(peer_.receive(), typedPayload(100));
  ASSERT_TRUE(waitFor([&] { return !c().hasPacketInFlight() && c().outstandingPings() == 1; }));
  EXPECT_FALSE(onLoop([&] { return c().isQuiet(); }));
  advance(10);
  EXPECT_EQ(onLoop([&] { return c().losses; }), 1);
  EXPECT_EQ(log_.errors("Test connection: Send/receive timeout -> teardown"), 1u);
}

TEST_F(ConnectionTest, ARefusedConnectIsALoss) {
  create();
  int port;
  {
    TestSocket gone = TestSocket::listenLoopback();
    port = gone.port();
  }
  onLoop([&] {
    c().connect(InternetAddress::loopback(), port, 10.0, -1.0);
    return 0;
  });
  ASSERT_TRUE(waitFor([&] { return c().losses == 1; }));
  EXPECT_EQ(log_.errors("Error connecting socket: "), 1u);
  EXPECT_EQ(onLoop([&] { return c().establishedEvents; }), 0);
}

TEST_F(ConnectionTest, AConnectThatIsNeverAcceptedTimesOut) {
  create();
  // Backlog 0 holds one connection; with it taken, further SYNs are dropped
  // and a connect stays in progress.
  TestSocket full = TestSocket::listenLoopback(0);
  TestSocket filler = TestSocket::connectLoopback(full.port());
  const int port = full.port();
  onLoop([&] {
    c().connect(InternetAddress::loopback(), port, 10.0, -1.0);
    return 0;
  });
  advance(9.9);
  EXPECT_EQ(onLoop([&] { return c().losses; }), 0);
  EXPECT_TRUE(onLoop([&] { return c().isSocketOpen() && !c().isEstablished(); }));
  advance(0.1);
  EXPECT_EQ(onLoop([&] { return c().losses; }), 1);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Test connection: timed out"), 1u);
  EXPECT_FALSE(onLoop([&] { return c().isSocketOpen(); }));
}

TEST_F(ConnectionTest, AQuietLinkPingsOnAGrowingScheduleWhileAnswered) {
  connectToPeer();
  // Each pong lengthens the interval: pings at 10, 30, 70 and 150 seconds
  // after the last activity.
  double elapsed = 0;
  for (double pingAt : {10.0, 30.0, 70.0, 150.0}) {
    SCOPED_TRACE(pingAt);
    advance(pingAt - elapsed - 0.001);
    EXPECT_EQ(onLoop([&] { return c().outstandingPings(); }), 0);
    advance(0.001);
    elapsed = pingAt;
    EXPECT_EQ(onLoop([&] { return c().outstandingPings(); }), 1);
    EXPECT_EQ(peer_.receive(), typedPayload(100));
    peer_.send(typedPayload(101));
    ASSERT_TRUE(waitFor([&] { return c().outstandingPings() == 0; }));
    EXPECT_DOUBLE_EQ(onLoop([&] { return c().pingInterval(); }), pingAt + 10);
  }
  EXPECT_EQ(onLoop([&] { return c().losses; }), 0);
}

TEST_F(ConnectionTest, AnUnansweredPingTearsDownAfterTenSeconds) {
  connectToPeer();
  advance(10);
  EXPECT_EQ(peer_.receive(), typedPayload(100));
  ASSERT_TRUE(waitFor([&] { return !c().hasPacketInFlight() && c().outstandingPings() == 1; }));
  advance(9.999);
  EXPECT_EQ(onLoop([&] { return c().losses; }), 0);
  advance(0.001);
  EXPECT_EQ(onLoop([&] { return c().losses; }), 1);
  EXPECT_EQ(log_.errors("Test connection: Send/receive timeout -> teardown"), 1u);
}

TEST_F(ConnectionTest, ProgressKeepsAPingAway) {
  connectToPeer();
  advance(8);
  peer_.send(typedPayload(1001));
  ASSERT_TRUE(waitFor([&] { return c().packets.size() == 1; }));
  // The packet was activity: the next ping is due 10 s after it.
  advance(9.9);
  EXPECT_EQ(onLoop([&] { return c().outstandingPings(); }), 0);
  advance(0.1);
  EXPECT_EQ(onLoop([&] { return c().outstandingPings(); }), 1);
}

TEST_F(ConnectionTest, APeerThatClosesMidFrameEndsTheConnection) {
  connectToPeer();
  const Bytes frame = peer_.frame(typedPayload(1001, pattern(200)));
  peer_.socket.sendAll(frame.data(), 100);
  ASSERT_TRUE(waitFor([&] { return c().readPosition() == 100; }));
  peer_.socket.close();
  ASSERT_TRUE(waitFor([&] { return c().losses == 1; }));
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Test connection: closed properly by the other side"),
            1u);
  EXPECT_TRUE(onLoop([&] { return c().packets.empty(); }));
}

TEST_F(ConnectionTest, SendersAreAskedInQueueOrder) {
  connectToPeer();
  int emptyCalls = 0;
  onLoop([&] {
    c().sendFunction([&](PlaintextBuffer&) {
      ++emptyCalls;
      return MessageSendStatus::NOTHING_SENT;
    });
    auto parts = std::make_shared<int>(0);
    c().sendFunction([parts](PlaintextBuffer& buffer) {
      const int part = ++*parts;
      trellisproto::writeMessageType(buffer.payload(),
                                     static_cast<trellisproto::MessageType>(7000 + part));
      buffer.length = 4;
      return part < 3 ? MessageSendStatus::SENT_MORE : MessageSendStatus::SENT_LAST;
    });
    c().sendFunction(FunctionMessageSender::Function());  // throws when asked
    c().sendFunction([](PlaintextBuffer& buffer) {
      trellisproto::writeMessageType(buffer.payload(), trellisproto::MSG_WELCOME);
      buffer.length = 4;
      return MessageSendStatus::SENT_LAST;
    });
    return 0;
  });
  for (uint32_t type : {7001u, 7002u, 7003u, 1000u}) {
    EXPECT_EQ(peer_.receive(), typedPayload(type));
  }
  EXPECT_EQ(emptyCalls, 1);
  EXPECT_EQ(log_.errors("Test connection: Message sender failed: bad_function_call"), 1u);
  ASSERT_TRUE(waitFor([&] { return c().isQuiet(); }));
  EXPECT_EQ(onLoop([&] { return c().losses; }), 0);
}

TEST_F(ConnectionTest, AReconnectWithinTheCooldownWaitsForItsRest) {
  create();
  listener_ = TestSocket::listenLoopback();
  const int port = listener_.port();
  onLoop([&] {
    c().connect(InternetAddress::loopback(), port, 10.0, 10.0);
    return 0;
  });
  TestSocket first = listener_.accept();
  ASSERT_TRUE(waitFor([&] { return c().isEstablished(); }));
  onLoop([&] {
    c().close(false);
    context_.manualTimers().advance(3);
    c().connect(InternetAddress::loopback(), port, 10.0, 10.0);
    return 0;
  });
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE,
                       "Test connection: Delaying connect for cooldown time of 7.000 seconds"),
            1u);
  EXPECT_TRUE(onLoop([&] { return c().isActive() && !c().isSocketOpen(); }));
  advance(6.9);
  EXPECT_FALSE(onLoop([&] { return c().isSocketOpen(); }));
  advance(0.1);
  EXPECT_TRUE(onLoop([&] { return c().isSocketOpen(); }));
  TestSocket second = listener_.accept();
  ASSERT_TRUE(waitFor([&] { return c().isEstablished(); }));
}

TEST_F(ConnectionTest, APostedCloseNeverReachesADestroyedOrReusedConnection) {
  create();
  onLoop([&] {
    // A closed socket cannot be adopted: a close is posted, then the object
    // goes away before the closure runs.
    c().attachSocket(Socket(), Endpoint{InternetAddress::loopback(), 1});
    connection_.reset();
    return 0;
  });
  onLoop([] { return 0; });

  create();
  listener_ = TestSocket::listenLoopback();
  const int port = listener_.port();
  onLoop([&] {
    c().attachSocket(Socket(), Endpoint{InternetAddress::loopback(), 1});
    c().close(false);  // the owner reacts first and connects again
    c().connect(InternetAddress::loopback(), port, 10.0, -1.0);
    return 0;
  });
  TestSocket accepted = listener_.accept();
  ASSERT_TRUE(waitFor([&] { return c().isEstablished(); }));
  EXPECT_EQ(onLoop([&] { return c().losses; }), 1);
  EXPECT_TRUE(onLoop([&] { return c().isSocketOpen(); }));
}

// The link's packet size grows while a frame is half written and while a
// received packet is being handled: the frame in flight goes out whole at the
// old size, the packet being handled keeps its plaintext, and the new size
// applies from the next frame on, both ways.
TEST_F(ConnectionTest, APacketSizeChangeWaitsForTheFramesInUse) {
  destroy();
  create(512);
  listener_ = TestSocket::listenLoopback(16, 4096);
  const int port = listener_.port();
  peer_ = FramePeer();
  auto stop = std::make_shared<bool>(false);
  auto sizes = std::make_shared<std::vector<size_t>>();
  onLoop([&] {
    c().peerNonceId = peer_.nonceId;
    c().connect(InternetAddress::loopback(), port, 10.0, -1.0);
    // Full packets until told to stop; the peer does not read yet, so
    // writing soon blocks in the middle of a frame.
    c().sendFunction([stop, sizes](PlaintextBuffer& buffer) {
      const size_t k = buffer.capacity();
      std::memset(buffer.payload(), static_cast<int>(k & 0xFF), k);
      trellisproto::writeMessageType(buffer.payload(), trellisproto::MSG_FILE_TRANSFER_DATA);
      buffer.length = static_cast<int32_t>(k);
      sizes->push_back(k);
      if (*stop && k == 65000) return MessageSendStatus::SENT_LAST;
      return MessageSendStatus::SENT_MORE;
    });
    return 0;
  });
  peer_.socket = listener_.accept();
  peer_.expectedNonceId = onLoop([&] { return c().ownNonceId; });
  ASSERT_TRUE(waitFor([&] { return c().blockedWithFrameInFlight; }));
  onLoop([&] {
    c().setMaxPacketSize(65000);
    *stop = true;
    return 0;
  });
  // Every frame opens; sizes go from 512 to 65000 once and never back.
  size_t small = 0, large = 0;
  for (;;) {
    const Bytes payload = peer_.receive();
    ASSERT_TRUE(payload.size() == 512 || payload.size() == 65000) << payload.size();
    if (payload.size() == 512) {
      ASSERT_EQ(large, 0u);
      ++small;
    } else {
      ++large;
      break;
    }
  }
  EXPECT_GT(small, 0u);
  EXPECT_EQ(large, 1u);
  EXPECT_EQ(onLoop([&] { return c().maxPacketSize(); }), 65000);

  // The receiving side: the handler raises the size and goes on reading its
  // own plaintext; then a frame of the new size is accepted.
  Bytes seen;
  onLoop([&] {
    c().onPacket = [&](PlaintextBuffer& plaintext) {
      c().setMaxPacketSize(60000);
      seen.assign(plaintext.payload(), plaintext.payload() + plaintext.length);
      return true;
    };
    return 0;
  });
  const Bytes handshake = typedPayload(2, pattern(400));
  peer_.send(handshake);
  ASSERT_TRUE(waitFor([&] { return c().packets.size() == 1; }));
  EXPECT_EQ(onLoop([&] { return seen; }), handshake);
  onLoop([&] {
    c().onPacket = nullptr;
    return 0;
  });
  const Bytes big = pattern(60000);
  peer_.send(big);
  ASSERT_TRUE(waitFor([&] { return c().packets.size() == 2; }));
  EXPECT_EQ(onLoop([&] { return c().packets[1]; }), big);
  EXPECT_EQ(onLoop([&] { return c().losses; }), 0);
}

// The packets of a stream of full packets: type 2002, then bytes that tell
// the packet's index.
Bytes streamPacket(size_t index, size_t size = 65000) {
  return typedPayload(trellisproto::MSG_FILE_TRANSFER_DATA,
                      pattern(size - 4, static_cast<uint8_t>(index)));
}

// A sender of `packets` in turn, SENT_MORE until the last.
FunctionMessageSender::Function sendInTurn(std::shared_ptr<std::vector<Bytes>> packets) {
  auto next = std::make_shared<size_t>(0);
  return [packets, next](PlaintextBuffer& buffer) {
    const Bytes& packet = (*packets)[(*next)++];
    std::memcpy(buffer.payload(), packet.data(), packet.size());
    buffer.length = static_cast<int32_t>(packet.size());
    return *next == packets->size() ? MessageSendStatus::SENT_LAST : MessageSendStatus::SENT_MORE;
  };
}

// A connection that seals ahead writes exactly the frames of sealing every
// packet in turn: full packets of streams (sealed beside the network thread)
// and short packets between them (sealed at once), to a peer that reads only
// once writing has blocked with frames sealed ahead.
TEST_F(ConnectionTest, FramesSealedAheadAreTheFramesOfSealingEveryPacketInTurn) {
  destroy();
  create(65000);
  listener_ = TestSocket::listenLoopback(16, 4096);
  const int port = listener_.port();
  auto first = std::make_shared<std::vector<Bytes>>();
  auto second = std::make_shared<std::vector<Bytes>>();
  // More than the socket buffers hold, so that writing blocks.
  for (size_t i = 0; i < 160; ++i) first->push_back(streamPacket(i));
  for (size_t i = 0; i < 5; ++i) second->push_back(streamPacket(i + 7, 65000 - i * 9000));
  const Bytes between = typedPayload(1001, pattern(300, 3));
  onLoop([&] {
    c().sealAhead = true;
    c().connect(InternetAddress::loopback(), port, 10.0, -1.0);
    c().sendFunction(sendInTurn(first));
    c().sendFunction(sendInTurn(std::make_shared<std::vector<Bytes>>(1, between)));
    c().sendFunction(sendInTurn(second));
    return 0;
  });
  TestSocket socket = listener_.accept();
  const std::array<uint8_t, 16> nonceId = onLoop([&] { return c().ownNonceId; });
  ASSERT_TRUE(waitFor([&] { return c().blockedWithFrameInFlight; }));

  std::vector<Bytes> payloads = *first;
  payloads.push_back(between);
  payloads.insert(payloads.end(), second->begin(), second->end());
  for (size_t i = 0; i < payloads.size(); ++i) {
    const Bytes expected = testnet::sealFrame(PeerProtocolId, testnet::testLanKey(),
                                              testnet::nonceOf(nonceId, i + 1), payloads[i]);
    ASSERT_TRUE(socket.receiveExactly(expected.size()) == expected) << "frame " << i;
  }
  ASSERT_TRUE(waitFor([&] { return c().isQuiet(); }));
  EXPECT_EQ(onLoop([&] { return c().sendCounter; }), payloads.size() + 1);
  EXPECT_EQ(onLoop([&] { return c().losses; }), 0);
}

// A reset drops the frames sealed ahead unsent; the counters they took are
// never used again on the connection.
TEST_F(ConnectionTest, AResetDropsFramesSealedAheadAndNeverReusesTheirCounters) {
  destroy();
  create(65000);
  listener_ = TestSocket::listenLoopback(16, 4096);
  const int port = listener_.port();
  auto endless = std::make_shared<size_t>(0);
  onLoop([&] {
    c().sealAhead = true;
    c().connect(InternetAddress::loopback(), port, 10.0, -1.0);
    c().sendFunction([endless](PlaintextBuffer& buffer) {
      const Bytes packet = streamPacket((*endless)++);
      std::memcpy(buffer.payload(), packet.data(), packet.size());
      buffer.length = static_cast<int32_t>(packet.size());
      return MessageSendStatus::SENT_MORE;
    });
    return 0;
  });
  TestSocket socket = listener_.accept();
  const std::array<uint8_t, 16> nonceId = onLoop([&] { return c().ownNonceId; });
  ASSERT_TRUE(waitFor([&] { return c().blockedWithFrameInFlight; }));
  const uint64_t taken = onLoop([&] {
    const uint64_t counters = c().sendCounter - 1;
    c().close(false);
    return counters;
  });
  EXPECT_FALSE(onLoop([&] { return c().hasPacketInFlight(); }));

  // What reached the wire: whole frames with counters 1, 2, ... and at most
  // one cut short by the close.
  const Bytes wire = socket.receiveUntilClosed();
  size_t offset = 0;
  uint64_t whole = 0;
  while (offset + 36 <= wire.size()) {
    const size_t size = 36 + testnet::getBigEndian(wire.data() + offset + 8, 4);
    if (offset + size > wire.size()) break;
    testnet::OpenedFrame opened;
    ASSERT_TRUE(testnet::openFrame(Bytes(wire.begin() + offset, wire.begin() + offset + size),
                                   testnet::testLanKey(), opened));
    ASSERT_TRUE(std::equal(nonceId.begin(), nonceId.end(), opened.nonce.begin()));
    ASSERT_EQ(testnet::getBigEndian(opened.nonce.data() + 16, 8), whole + 1);
    ASSERT_TRUE(opened.payload == streamPacket(whole));
    ++whole;
    offset += size;
  }
  // Beyond the frame cut short, frames had been sealed ahead and went nowhere.
  EXPECT_GT(taken, whole + 1);

  // The same connection started again seals on above every counter taken.
  listener_ = TestSocket::listenLoopback();
  const int again = listener_.port();
  onLoop([&] {
    c().sealAhead = false;
    c().connect(InternetAddress::loopback(), again, 10.0, -1.0);
    c().sendFunction(sendInTurn(std::make_shared<std::vector<Bytes>>(1, typedPayload(1001))));
    return 0;
  });
  peer_ = FramePeer();
  peer_.socket = listener_.accept();
  peer_.expectedNonceId = nonceId;
  peer_.lastCounter = taken;
  EXPECT_EQ(peer_.receive(), typedPayload(1001));
}

// Frames opened ahead are checked and handled in turn: a burst of more
// frames (each worth handing over) than the queue holds arrives whole and
// in order, and a bad frame amid it (a flipped byte, a repeated counter)
// tears down at its turn, after every frame before it and before any after
// it.
TEST_F(ConnectionTest, FramesOpenedAheadAreHandledInTurnAndFailAtTheirTurn) {
  constexpr size_t kFrames = 3 * OpenAheadQueue::kDepth + 5;
  constexpr size_t kBad = 2 * OpenAheadQueue::kDepth + 1;
  for (const char* fault : {"none", "flipped byte", "repeated counter"}) {
    SCOPED_TRACE(fault);
    connectToPeer(8192);
    onLoop([&] {
      c().openAhead = true;
      return 0;
    });
    log_.clear();
    Bytes burst;
    std::vector<Bytes> payloads;
    for (size_t i = 0; i < kFrames; ++i) {
      payloads.push_back(typedPayload(1100, pattern(8000 - i, static_cast<uint8_t>(i))));
      if (i == kBad && std::string(fault) == "repeated counter") --peer_.counter;
      Bytes frame = peer_.frame(payloads.back());
      if (i == kBad && std::string(fault) == "flipped byte") frame[frame.size() - 5] ^= 0x08;
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    peer_.socket.sendAll(burst);
    if (std::string(fault) == "none") {
      ASSERT_TRUE(waitFor([&] { return c().packets.size() == kFrames; }));
      EXPECT_EQ(onLoop([&] { return c().packets; }), payloads);
      EXPECT_EQ(log_.errors(), 0u);
      continue;
    }
    ASSERT_TRUE(waitFor([&] { return c().losses == 1; }));
    EXPECT_EQ(onLoop([&] { return c().packets; }),
              std::vector<Bytes>(payloads.begin(), payloads.begin() + kBad));
    EXPECT_EQ(log_.errors(std::string(fault) == "flipped byte"
                              ? "Could not authenticate tcp msg -> teardown"
                              : "Invalid nonce -> teardown"),
              1u);
  }
}

// A frame opened ahead with a key that is no longer the one in force at its
// turn is opened again with the new one, as opening it at its turn would.
TEST_F(ConnectionTest, AFrameOpenedAheadWithAnOldKeyIsOpenedAgainAtItsTurn) {
  connectToPeer(8192);
  ::Key other = testnet::testLanKey();
  other[0] ^= 0xFF;
  onLoop([&] {
    c().openAhead = true;
    c().onPacket = [&](PlaintextBuffer&) {
      c().openKey = other;
      return true;
    };
    return 0;
  });
  Bytes burst = peer_.frame(typedPayload(1100, pattern(6000)));
  std::copy(other.begin(), other.end(), peer_.key.begin());
  for (int i = 0; i < 20; ++i) {
    const Bytes frame = peer_.frame(typedPayload(1101, pattern(6000, static_cast<uint8_t>(i))));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  peer_.socket.sendAll(burst);
  ASSERT_TRUE(waitFor([&] { return c().packets.size() == 21; }));
  EXPECT_EQ(log_.errors(), 0u);
  EXPECT_EQ(onLoop([&] { return c().losses; }), 0);
}

size_t threadCount() {
  size_t n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) n += entry->d_name[0] != '.';
  closedir(tasks);
  return n;
}

// The workers that seal and open ahead live only while the connection is
// up: its reset (every close) ends them, so a closed or parked link keeps
// no thread; a start again makes new ones as traffic needs them.
TEST_F(ConnectionTest, TheCryptoWorkersEndWithTheReset) {
  connectToPeer(65000);
  const size_t before = threadCount();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    if (start > 0) connectToPeer(65000);
    onLoop([&] {
      c().openAhead = true;
      c().sealAhead = true;
      return 0;
    });
    Bytes burst;
    for (size_t i = 0; i < 40; ++i) {
      const Bytes frame = peer_.frame(typedPayload(1100, pattern(60000, static_cast<uint8_t>(i))));
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    peer_.socket.sendAll(burst);
    auto stream = std::make_shared<std::vector<Bytes>>();
    for (size_t i = 0; i < 40; ++i) stream->push_back(streamPacket(i));
    onLoop([&] {
      c().sendFunction(sendInTurn(stream));
      return 0;
    });
    for (const Bytes& packet : *stream) ASSERT_EQ(peer_.receive(), packet);
    ASSERT_TRUE(waitFor([&] { return c().packets.size() == 40; }));
    EXPECT_GT(threadCount(), before);

    onLoop([&] {
      c().close(false);
      return 0;
    });
    EXPECT_TRUE(waitFor([&] { return threadCount() == before; })) << threadCount() - before;
  }
}

TEST_F(ConnectionTest, NonceCounterRules) {
  create();
  onLoop([&] {
    std::array<uint8_t, 16> id{}, other{};
    other[15] = 1;
    uint64_t last = 0;
    EXPECT_TRUE(c().checkNonceCounter(makeNonce(id.data(), 1), id, last));
    EXPECT_EQ(last, 1u);
    // The counter is taken even when the id is wrong.
    EXPECT_FALSE(c().checkNonceCounter(makeNonce(other.data(), 7), id, last));
    EXPECT_EQ(last, 7u);
    EXPECT_FALSE(c().checkNonceCounter(makeNonce(id.data(), 7), id, last));
    EXPECT_TRUE(c().checkNonceCounter(makeNonce(id.data(), ~uint64_t{0}), id, last));
    return 0;
  });
  EXPECT_EQ(log_.errors("Test connection: Received TCP packet with invalid nonce id"), 1u);
  EXPECT_EQ(log_.errors("invalid nonce counter: 7 <= 7"), 1u);
}

// With verbose I/O logging on, each receive is logged with what it brought,
// and with the frame's progress once its header is complete.
TEST_F(ConnectionTest, VerboseIoLinesTellEachReceive) {
  connectToPeer();
  struct DiagnosticsOn {
    DiagnosticsOn() { PacketBasedTcpConnection::setDiagnosticLogging(true, false); }
    ~DiagnosticsOn() { PacketBasedTcpConnection::setDiagnosticLogging(false, false); }
  } on;
  const Bytes frame = peer_.frame(typedPayload(1001, pattern(64)));
  ASSERT_EQ(frame.size(), 120u);
  peer_.socket.sendAll(frame.data(), 10);
  ASSERT_TRUE(waitFor([&] { return c().readPosition() == 10; }));
  peer_.socket.sendAll(frame.data() + 10, frame.size() - 10);
  ASSERT_TRUE(waitFor([&] { return c().packets.size() == 1; }));
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Test connection: Received 10 bytes (unknown total)"),
            1u);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, " bytes (packet: 120/120)"), 1u);
  EXPECT_GE(log_.count(TRELLIS_LOG_VERBOSE, "Test connection: Recv would block"), 2u);
}

}  // namespace
}  // namespace trellisnet
