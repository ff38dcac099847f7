// Peer links over 127.0.0.1 against a scripted far side that speaks the
// peer protocol through the independent test codec: both roles, the
// relayed opening, the handshake's refusals, streams in both directions and
// the dormancy test. Time is the manual clock; nothing waits on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/peer/peer_connection.h"
#include "net/peer_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace trellis::foundation;

namespace trellisnet {
namespace {

using testnet::Bytes;
using testnet::ScriptedPeer;
using testnet::TestSocket;
using testnet::typedPayload;
namespace proto = trellisproto::proto;

// The other four of the 65000 bytes are the packet's type, which the readers below skip with
// begin() + 4.
constexpr size_t kChunk = 64996;  // a full data packet's body at 65000

// The same size and seed give the same bytes, so a test can rebuild what it expects instead of
// keeping a fixture. The multiplier spreads the index over the bits the shift keeps: with seed 1,
// index 0 gives 0 and index 1 gives 239. Chunks taken at different offsets therefore differ, and
// one that is lost, repeated or swapped breaks the comparison.
std::string patterned(size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 2654435761u + seed) >> 11);
  return text;
}

// Streams `contents` as the peer's file: 2001, full 2002 packets, 2003.
void streamFile(ScriptedPeer& peer, const std::string& id, const std::string& contents) {
  proto::FileTransferMessage start;
  start.set_file_id(id);
  peer.send(2001, start);
  size_t offset = 0;
  // Subtracting keeps the test free of overflow, since offset never passes the size. Contents of
  // exactly one chunk still take this branch, which leaves an empty 2003 to end the file; empty
  // contents skip the loop and send 2001 and 2003 alone.
  while (contents.size() - offset >= kChunk) {
    peer.send(
        typedPayload(2002, Bytes(contents.begin() + offset, contents.begin() + offset + kChunk)));
    offset += kChunk;
  }
  peer.send(typedPayload(2003, Bytes(contents.begin() + offset, contents.end())));
}

class PeerLinkTest : public ::testing::Test {
 protected:
  PeerLinkTest() : context_(loop_.loop(), dir_ / "incoming") {}
  // The link is made and used on the loop thread, so it is destroyed there too, while the loop,
  // context, owner and events it was built with still exist.
  ~PeerLinkTest() override {
    loop_.call([&] {
      link_.reset();
      return 0;
    });
  }

  template <typename F>
  auto onLoop(F function) {
    // Hands the function's result back to the test thread, which is how the tests read link state
    // without touching the link from outside its loop.
    return loop_.call(function);
  }
  bool waitFor(const std::function<bool()>& predicate) { return loop_.waitUntil(predicate); }
  void advance(double seconds) {
    // The clock is moved on the loop thread, where the link itself is run. Timeouts are reached
    // through this call, not by real waiting.
    onLoop([&] {
      context_.manualTimers().advance(seconds);
      return 0;
    });
  }
  PeerToPeerConnection& link() { return *link_; }
  // Replaces an earlier link if there is one. The old link is destroyed by the assignment, also on
  // the loop thread, after the new one has been constructed.
  void makeLink() {
    onLoop([&] {
      link_ = std::make_unique<PeerToPeerConnection>(context_, owner_, events_);
      return 0;
    });
  }

  // A client-side link to the scripted peer, accepted on a test listener.
  void connectLocalTo(ScriptedPeer& peer) {
    makeLink();
    // The listener must exist before the link connects, and its port is chosen at run time, so it
    // is read back first. It can go when this function returns, because the accepted socket lives
    // on in the peer.
    TestSocket listener = TestSocket::listenLoopback();
    const int port = listener.port();
    onLoop([&] {
      link_->connectLocal(InternetAddress::loopback(), port, peer.id);
      return 0;
    });
    peer.socket = listener.accept();
    peer.socket.setNoDelay();
  }
  // A server-side link on a socket accepted from the scripted peer.
  void acceptFrom(ScriptedPeer& peer) {
    makeLink();
    Socket listener;
    // Port 0 lets the system pick a free port, and localEndpoint then tells which one it was. A
    // failed ASSERT leaves this helper only, so the calling test goes on from its next line.
    ASSERT_TRUE(listener.openTcp() && listener.bind(InternetAddress::loopback(), 0) &&
                listener.listen());
    Endpoint local;
    ASSERT_TRUE(listener.localEndpoint(local));
    // The connection completes in the listener's backlog, so one thread can connect first and
    // accept afterwards.
    peer.socket = TestSocket::connectLoopback(local.port);
    peer.socket.setNoDelay();
    Endpoint remote;
    bool wouldBlock = false;
    Socket accepted = listener.accept(remote, wouldBlock);
    ASSERT_TRUE(accepted.isOpen());
    onLoop([&] {
      // The socket is moved into the link, which owns it from here; the local variable must not be
      // used again.
      link_->acceptSocket(std::move(accepted), remote);
      return 0;
    });
  }
  // A relayed link whose relay is the scripted peer's listener.
  TestSocket startRelayed(ScriptedPeer& peer) {
    makeLink();
    TestSocket listener = TestSocket::listenLoopback();
    owner_.control.port = listener.port();
    for (size_t i = 0; i < owner_.control.ticket.size(); ++i) {
      // Counts up from 0xA0, so a shifted or shortened ticket is noticed: the 32 bytes run from
      // 0xA0 to 0xBF.
      owner_.control.ticket[i] = static_cast<uint8_t>(0xA0 + i);
    }
    for (size_t i = 0; i < owner_.control.key.size(); ++i) {
      // Repeats 0x01, 0x12, 0x23 up to 0x67 every seven bytes, so no key byte is zero and the key
      // is unlike an unset one.
      owner_.control.key[i] = static_cast<uint8_t>(0x11 * (i % 7) + 1);
    }
    onLoop([&] {
      link_->connectRelayed(peer.id);
      return 0;
    });
    peer.socket = listener.accept();
    peer.socket.setNoDelay();
    return listener;
  }
  // The two opening frames of a relayed link, unchecked.
  void skipRelayOpening(ScriptedPeer& peer) {
    // The ticket frame has a fixed size and is read raw; the sealed request behind it is read as a
    // frame. Both must be taken off the stream before the peer can start its handshake.
    peer.socket.receiveExactly(88);
    peer.receiveFrame();
  }

  // Order matters here: context_ is built from loop_ and dir_, and link_ refers to context_,
  // owner_ and events_. Members are destroyed in reverse, so each one outlives those that use it.
  LogCapture log_;
  TempDir dir_;
  LoopThread loop_;
  testnet::PeerTestContext context_;
  testnet::RecordingLinkOwner owner_;
  testnet::RecordingEvents events_;
  std::unique_ptr<PeerToPeerConnection> link_;
};

TEST_F(PeerLinkTest, AClientSideLinkSendsHeldBackMessagesAfterItsWelcomeInOrder) {
  ScriptedPeer peer;
  // 3 * 64996 + 17 = 195005 bytes, the size the log line at the end must name. At the full packet
  // size that is three 2002 packets and a 2003 with 17 bytes.
  const std::string contents = patterned(3 * kChunk + 17, 1);
  const std::string path = dir_.write("outgoing/picture.jpg", contents);
  connectLocalTo(peer);
  // The peer has not sent its Init yet, so the handshake cannot be complete and the link has to
  // hold these three back. The file is put between two small messages to show that the order
  // survives a transfer of many packets.
  onLoop([&] {
    auto notify = std::make_unique<proto::NotifyUpdatedMetadataMessage>();
    notify->set_database_id("DB-1");
    link().send(
        OutgoingMessage(peer.id, trellisproto::MSG_NOTIFY_UPDATED_METADATA, std::move(notify)));
    auto order = std::make_unique<proto::FileTransferMessage>();
    order->set_file_id("FILE-7");
    order->set_path(path);
    link().send(OutgoingMessage(peer.id, trellisproto::MSG_FILE_TRANSFER, std::move(order)));
    auto request = std::make_unique<proto::RequestUpdatedMetadataMessage>();
    request->set_database_id("DB-1");
    request->set_since(99);
    link().send(
        OutgoingMessage(peer.id, trellisproto::MSG_REQUEST_UPDATED_METADATA, std::move(request)));
    return 0;
  });

  const proto::PeerToPeerInitHandshake init = peer.receiveInit();
  EXPECT_EQ(init.protocol_version(), 1u);
  EXPECT_EQ(init.identity(), context_.ownId.toByteString());
  // Until the handshake is done the link keeps to small packets; the limit is checked again after
  // the transfer, when it must be 65000.
  EXPECT_EQ(onLoop([&] { return link().maxPacketSize(); }), 512);
  peer.sendInit();
  const auto confirm = peer.receiveAs<proto::PeerToPeerConfirmHandshake>(2);
  // Each side's Confirm repeats the identity from the other side's Init, so the link must answer
  // with the peer's id, not its own.
  EXPECT_EQ(confirm.identity(), peer.id.toByteString());
  peer.sendConfirm(init);

  const auto welcome = peer.receiveAs<proto::WelcomeMessage>(1000);
  EXPECT_EQ(welcome.client_info_1(), "Desk");
  EXPECT_EQ(welcome.client_info_2(), "Linux box");
  EXPECT_EQ(welcome.client_info_3(), "v3");
  EXPECT_TRUE(welcome.has_workstation() && welcome.has_mobile_internet());
  EXPECT_EQ(peer.receiveAs<proto::NotifyUpdatedMetadataMessage>(1001).database_id(), "DB-1");
  const auto wire = peer.receiveAs<proto::FileTransferMessage>(2001);
  EXPECT_EQ(wire.file_id(), "FILE-7");
  // The path names a file on this device. It tells the link what to read and must not go out to
  // the peer.
  EXPECT_FALSE(wire.has_path());
  std::string streamed;
  for (;;) {
    const Bytes packet = peer.receive();
    const uint32_t type = testnet::payloadType(packet);
    // Nothing else may come between the packets of a file: the request queued behind it would show
    // up here as 1002 and end the test.
    ASSERT_TRUE(type == 2002 || type == 2003) << type;
    streamed.append(packet.begin() + 4, packet.end());
    if (type == 2003) break;
  }
  EXPECT_TRUE(streamed == contents);
  EXPECT_EQ(peer.receiveAs<proto::RequestUpdatedMetadataMessage>(1002).since(), 99u);
  EXPECT_EQ(onLoop([&] { return link().maxPacketSize(); }), 65000);

  // The peer's welcome is sent only now, after the held-back messages were read, so the link
  // cannot have waited for it before sending them.
  peer.send(testnet::welcomePayload("Phone"));
  ASSERT_TRUE(waitFor([&] { return owner_.welcomes == 1; }));
  EXPECT_EQ(onLoop([&] { return link().description(); }),
            "Local Client-side P2P Connection to Phone (127.0.0.1)");
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Started sending file (size: 195005 bytes) to "), 1u);
  EXPECT_EQ(log_.errors(), 0u);
}

TEST_F(PeerLinkTest, AServerSideLinkReceivesFilesAndALongMessage) {
  ScriptedPeer peer;
  acceptFrom(peer);
  // Before the welcome there is no device name to show, so the description has the address alone.
  EXPECT_EQ(onLoop([&] { return link().description(); }),
            "Local Server-side P2P Connection to 127.0.0.1");
  peer.handshake();
  // acceptSocket was given no peer id, so the link must have learned it from the handshake.
  EXPECT_EQ(onLoop([&] { return link().peerId(); }), peer.id);
  peer.send(testnet::welcomePayload("Phone"));

  // Three edge sizes. The empty file is a lone empty 2003 after its start, the second is one 2002
  // and an empty 2003, and the third, 5243213 bytes, is 80 full packets and a last one of 43533.
  const std::vector<std::string> files = {std::string(), patterned(kChunk, 2),
                                          patterned((size_t{5} << 20) + 333, 3)};
  for (size_t i = 0; i < files.size(); ++i) {
    // Registered as the sync engine does before it requests a file.
    context_.expectFile(peer.id, "F" + std::to_string(i), static_cast<int64_t>(files[i].size()));
    streamFile(peer, "F" + std::to_string(i), files[i]);
  }

  proto::UpdatedMetadataMessage metadata;
  metadata.set_database_id("DB");
  metadata.set_time(1);
  for (int i = 0; i < 8000; ++i) {
    auto* label = metadata.add_labels();
    label->set_id(newRandomId());
    label->set_label("Folder/Projects/" + std::to_string(i));
    label->set_active(true);
    label->set_globaltime(i);
  }
  const std::string encoded = metadata.SerializeAsString();
  // Guards the test itself: the message has to be longer than four chunks, or the long form would
  // not be exercised over several 7001 packets.
  ASSERT_GT(encoded.size(), 4 * kChunk);
  // A long message opens with 7000, whose body is the type of the message inside, here 1003. The
  // 7001 and 7002 packets then carry plain pieces of its encoding, so the receiver needs this
  // number to know what to parse.
  Bytes begin(4);
  testnet::putBigEndian(begin.data(), 1003, 4);
  peer.send(typedPayload(7000, begin));
  size_t offset = 0;
  while (encoded.size() - offset >= kChunk) {
    peer.send(
        typedPayload(7001, Bytes(encoded.begin() + offset, encoded.begin() + offset + kChunk)));
    offset += kChunk;
  }
  peer.send(typedPayload(7002, Bytes(encoded.begin() + offset, encoded.end())));

  // One welcome, three file receipts and the metadata make five. The receipts therefore start at
  // index 1 and the metadata is at index 4, in the order the peer sent them.
  ASSERT_TRUE(waitFor([&] { return events_.posted.size() == 5; }));
  onLoop([&] {
    EXPECT_EQ(events_.posted[0].type, 1000);
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& receipt = events_.postedAs<proto::FileTransferMessage>(1 + i);
      EXPECT_EQ(receipt.file_id(), "F" + std::to_string(i));
      EXPECT_FALSE(receipt.failed());
      EXPECT_TRUE(readWholeFile(receipt.path()) == files[i]) << i;
    }
    EXPECT_EQ(events_.posted[4].type, 1003);
    EXPECT_TRUE(events_.posted[4].message->SerializeAsString() == encoded);
    return 0;
  });
  // Exactly one entry for each file, the empty one included, so receiving leaves no partial files
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "incoming"),
                          std::filesystem::directory_iterator()),
            3);
  EXPECT_EQ(log_.errors(), 0u);
}

TEST_F(PeerLinkTest, ARelayedLinkOpensWithTheTicketAndTheSealedRequest) {
  ScriptedPeer peer;
  // Held to the end of the test so that the relay's listening port stays open; it is not used
  // again.
  TestSocket listener = startRelayed(peer);

  const Bytes ticketFrame = peer.socket.receiveExactly(88);
  // Starts as zeros, so the bytes not written below, 12 to 35 and 72 to 87, must be zero in the
  // frame as well. The length 52 is the 88 bytes less the 36 in front of the type 5001.
  Bytes expected(88, 0);
  testnet::putBigEndian(expected.data(), 0x1D4C520C71C230F8ull, 8);
  testnet::putBigEndian(expected.data() + 8, 52, 4);
  testnet::putBigEndian(expected.data() + 36, 5001, 4);
  for (size_t i = 0; i < 32; ++i) expected[40 + i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(ticketFrame, expected);

  testnet::OpenedFrame request;
  testnet::FrameKey sessionKey;
  std::copy(owner_.control.key.begin(), owner_.control.key.end(), sessionKey.begin());
  // The request opens with the session key the owner supplied, not the LAN key used for the
  // handshake that follows.
  ASSERT_TRUE(testnet::openFrame(peer.receiveFrame(), sessionKey, request));
  EXPECT_EQ(request.identifier, 0xB067B21F505660D1ull);
  EXPECT_NE(request.nonce, testnet::FrameNonce{});
  ASSERT_EQ(testnet::payloadType(request.payload), 5004u);
  proto::SlaveConnectionRequest parsed;
  ASSERT_TRUE(
      trellisproto::parseFromArray(parsed, request.payload.data() + 4, request.payload.size() - 4));
  EXPECT_EQ(parsed.peer_client_id(), peer.id.toByteString());
  // The field must be present although it is empty; has_data() tells that apart from a field left
  // out.
  EXPECT_TRUE(parsed.has_data());
  EXPECT_TRUE(parsed.data().empty());

  // Then the handshake, sealed with the LAN key from counter 1 on.
  peer.handshake();
  peer.send(testnet::welcomePayload("Tablet"));
  ASSERT_TRUE(waitFor([&] { return owner_.welcomes == 1; }));
  EXPECT_EQ(onLoop([&] { return link().description(); }), "Internet P2P Connection to Tablet");
  EXPECT_EQ(events_.postedAs<proto::SyncLayerWelcomeMessage>(0).internet(), true);
}

// One way of failing the handshake: which side the link takes, what the peer does wrong, and the
// text the link must log when it closes.
struct HandshakeCase {
  const char* name;
  bool serverSide;
  bool zeroKey;
  // Runs after the link's Init was read (unless zeroKey); must make the
  // link refuse.
  std::function<void(ScriptedPeer&, const proto::PeerToPeerInitHandshake&,
                     const testnet::PeerTestContext&)>
      script;
  const char* line;
};

// Builds an Init that may be wrong in one chosen field. The version defaults to the accepted one,
// so a case that tests an identity is not refused for its version.
proto::PeerToPeerInitHandshake initWith(const std::string& identity, const std::string& connection,
                                        uint32_t version = 1) {
  proto::PeerToPeerInitHandshake init;
  init.set_protocol_version(version);
  init.set_identity(identity);
  init.set_connection_identity(connection);
  return init;
}

TEST_F(PeerLinkTest, TheHandshakeRefusesWhatDoesNotProveThePeer) {
  // A well-formed 16-byte value, so each case that uses it fails for the field it is about.
  const std::string someNonce(16, 'n');
  const std::vector<HandshakeCase> cases = {
      {"another identity than the peer's", false, false,
       [&](ScriptedPeer& p, const auto&, const auto&) {
         p.send(1, initWith(ClientId::random().toByteString(), someNonce));
       },
       "Expected a different identity"},
      {"this device's own identity", true, false,
       [&](ScriptedPeer& p, const auto&, const auto& c) {
         p.send(1, initWith(c.ownId.toByteString(), someNonce));
       },
       "Expected a different identity"},
      {"this link's own nonce id", true, false,
       [&](ScriptedPeer& p, const auto& linkInit, const auto&) {
         // Sends the link's own connection identity back to it, as a peer that merely reflects the
         // link's packets would.
         p.send(1, initWith(p.id.toByteString(), linkInit.connection_identity()));
       },
       "Expected a different identity"},
      {"protocol version 2", true, false,
       [&](ScriptedPeer& p, const auto&, const auto&) {
         p.send(1, initWith(p.id.toByteString(), someNonce, 2));
       },
       "Encountered client with wrong protocol version"},
      {"a 15-byte identity", true, false,
       [&](ScriptedPeer& p, const auto&, const auto&) {
         // Dropping one byte of the 16 makes the identity too short, which is refused as missing
         // rather than as different.
         p.send(1, initWith(p.id.toByteString().substr(1), someNonce));
       },
       "Identity not provided"},
      {"a packet too short for a type", true, false,
       [&](ScriptedPeer& p, const auto&, const auto&) {
         // Two bytes cannot hold the four-byte type.
         p.send(Bytes{0, 1});
       },
       "Invalid handshake id"},
      {"a Confirm first", true, false,
       [&](ScriptedPeer& p, const auto& linkInit, const auto&) { p.sendConfirm(linkInit); },
       "Invalid handshake id"},
      {"a Confirm of somebody else", false, false,
       [&](ScriptedPeer& p, const auto& linkInit, const auto&) {
         p.sendInit();
         // Takes the link's Confirm, which shows that the Init was accepted, so the refusal comes
         // from the next packet.
         p.receive();
         proto::PeerToPeerInitHandshake other = linkInit;
         other.set_identity(ClientId::random().toByteString());
         p.sendConfirm(other);
       },
       "Invalid handshake identity"},
      {"a Confirm of another nonce id", false, false,
       [&](ScriptedPeer& p, const auto& linkInit, const auto&) {
         p.sendInit();
         p.receive();
         proto::PeerToPeerInitHandshake other = linkInit;
         other.set_connection_identity(someNonce);
         p.sendConfirm(other);
       },
       "Invalid handshake connection identity"},
      {"another nonce id after the Init", false, false,
       [&](ScriptedPeer& p, const auto& linkInit, const auto&) {
         p.sendInit();
         p.receive();
         // The Init has already tied the connection to the first nonce id, so a later packet under
         // a new one must fail even though its Confirm is right.
         p.nonceId = randomBytes16();
         p.sendConfirm(linkInit);
       },
       "Received TCP packet with invalid nonce id"},
      {"a counter that does not grow", false, false,
       [&](ScriptedPeer& p, const auto& linkInit, const auto&) {
         p.sendInit();
         p.receive();
         // The Init used counter 1. Using it again is refused because each counter must be greater
         // than the last, hence the logged 1 <= 1.
         p.counter = 1;
         p.sendConfirm(linkInit);
       },
       "Received TCP packet with invalid nonce counter: 1 <= 1"},
      {"no LAN key", true, true, [&](ScriptedPeer& p, const auto&, const auto&) { p.sendInit(); },
       "Could not authenticate tcp msg -> teardown"},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    owner_.closes = 0;
    // Set before the link is made, so that its first sealed packet already uses the key of this
    // case.
    context_.key = c.zeroKey ? ::Key{} : testnet::testLanKey();
    ScriptedPeer peer;
    if (c.serverSide) {
      acceptFrom(peer);
    } else {
      connectLocalTo(peer);
    }
    proto::PeerToPeerInitHandshake linkInit;
    if (c.zeroKey) {
      peer.receiveFrame();  // sealed with the zero key: not even readable here
    } else {
      linkInit = peer.receiveInit();
    }
    c.script(peer, linkInit, context_);
    // The far side must see the connection end as well; the owner's report alone would not show
    // that the socket was closed.
    EXPECT_TRUE(peer.socket.peerClosed());
    ASSERT_TRUE(waitFor([&] { return owner_.closes == 1; }));
    // The refusals are logged at two different levels. The sum asks for one line in total without
    // the table having to name the level.
    EXPECT_EQ(log_.count(TRELLIS_LOG_ERROR, c.line) + log_.count(TRELLIS_LOG_VERBOSE, c.line), 1u);
    // Holds for the cases refused at the Confirm too: a closed link is back in its first state,
    // however far it had come.
    EXPECT_EQ(onLoop([&] { return link().state(); }), PeerLinkState::AWAITING_HANDSHAKE_INIT);
  }
}

// A relayed link quiet for more than 55 s closes at the next pong, so its
// manager can park it; a local link never closes this way.
TEST_F(PeerLinkTest, OnlyARelayedLinkIdleForMoreThan55SecondsClosesAtAPong) {
  for (const bool relayed : {false, true}) {
    SCOPED_TRACE(relayed);
    owner_.closes = 0;
    ScriptedPeer peer;
    // Declared outside the branch so that the relay's listener lives as long as this round.
    TestSocket relay;
    if (relayed) {
      relay = startRelayed(peer);
      skipRelayOpening(peer);
    } else {
      connectLocalTo(peer);
    }
    peer.handshake();
    peer.send(testnet::welcomePayload("Far"));
    // The clock stands still until the welcome is in and the link is quiet, so the idle time below
    // is counted from a settled link.
    ASSERT_TRUE(waitFor([&] { return link().welcomeReceived() && link().isQuiet(); }));

    // Pings after 10, 20 and 40 quiet seconds: idle 10, 30, then 70.
    for (const double wait : {10.0, 20.0, 40.0}) {
      advance(wait);
      // Even after 70 idle seconds a ping goes out first, so it is the pong, not the passing of
      // time, that closes the relayed link. The earlier pings and pongs do not count as activity,
      // or the idle time would never exceed 55 seconds.
      EXPECT_EQ(testnet::payloadType(peer.receive()), 100u);
      peer.send(typedPayload(101));
      // The pong either clears the outstanding ping or closes the link, and the wait has to end in
      // both cases.
      ASSERT_TRUE(waitFor([&] { return link().outstandingPings() == 0 || !link().isActive(); }));
      if (wait < 40.0) {
        EXPECT_TRUE(onLoop([&] { return link().isActive(); }));
      }
    }
    EXPECT_EQ(onLoop([&] { return link().isActive(); }), !relayed);
    EXPECT_EQ(owner_.closes, relayed ? 1 : 0);
    if (relayed) {
      EXPECT_TRUE(peer.socket.peerClosed());
    }
    // Gone before its peer is, so the peer's close reaches nobody.
    onLoop([&] {
      link_.reset();
      return 0;
    });
  }
}

// A far side that keeps a link in its handshake with pings, or completes
// the handshake and never sends its welcome: the link closes 10 s after its
// TCP connection came up, whatever arrives meanwhile.
TEST_F(PeerLinkTest, ALinkWithoutItsPeersWelcomeClosesTenSecondsAfterItsConnection) {
  struct Case {
    const char* name;
    bool accepted;
    bool handshake;
  };
  for (const Case& c : {Case{"accepted, pings only", true, false},
                        Case{"accepted, handshake without welcome", true, true},
                        Case{"connected, pings only", false, false},
                        Case{"connected, handshake without welcome", false, true}}) {
    SCOPED_TRACE(c.name);
    owner_.closes = 0;
    ScriptedPeer peer;
    if (c.accepted) {
      acceptFrom(peer);
    } else {
      connectLocalTo(peer);
    }
    if (c.handshake) {
      peer.handshake();
    } else {
      // Reads the link's Init and leaves it unanswered, which keeps the link in its handshake.
      peer.receiveInit();
    }
    // Three steps of 3.3 s reach 9.9 s with the link still open and answering pings. The 0.2 s
    // after the loop make it 10.1 s, past the limit, so a ping that restarted the timeout would be
    // caught.
    for (int i = 0; i < 3; ++i) {
      advance(3.3);
      peer.send(typedPayload(100));
      ASSERT_TRUE(waitFor([&] { return link().readPosition() == 0; }));
      EXPECT_EQ(testnet::payloadType(peer.receive()), 101u);  // its pong
      EXPECT_TRUE(onLoop([&] { return link().isActive(); }));
    }
    advance(0.2);
    EXPECT_TRUE(waitFor([&] { return !link().isActive(); }));
    EXPECT_EQ(owner_.closes, 1);
    EXPECT_EQ(owner_.welcomes, 0);
    EXPECT_EQ(log_.count(TRELLIS_LOG_ERROR, "No welcome within 10 seconds of connecting"), 1u);
    onLoop([&] {
      link_.reset();
      return 0;
    });
    // The next case counts the same log line and expects exactly one.
    log_.clear();
  }
}

}  // namespace
}  // namespace trellisnet
