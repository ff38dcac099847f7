#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

#include "auth_server/auth_server.h"
#include "net/auth/auth_connection.h"
#include "net/relay/relay_recovery.h"
#include "net/relay/server_control_connection.h"
#include "net/server_harness.h"
#include "relay_server/relay_server.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/test_socket.h"
#include "trellisproto/messages.h"

using namespace trellis::foundation;

namespace trellisnet {
namespace {

using testnet::Bytes;
using testnet::OwnerEvent;
using testnet::typedPayload;
using testserver::Id16;
namespace proto = trellisproto::proto;

constexpr char kPassword[] = "relay password";

// One device: its context, authentication connection, control connection
// and the recorders around them, all on the network thread. The sink acts
// as the network service does: a success starts networking and connects
// the control connection with the answer's relay information.
struct Device {
  std::unique_ptr<testnet::ServerTestContext> context;
  testnet::RecordingSink sink;
  testnet::RecordingOwner owner;
  std::unique_ptr<AuthConnection> auth;
  std::unique_ptr<ServerControlConnection> control;
  std::unique_ptr<RelayRecovery> recovery;

  Id16 id() const { return context->ownClientId().bytes; }
};

Bytes clientsBody(const std::vector<std::string>& ids) {
  proto::ConnectedClientsMessage message;
  for (const std::string& id : ids) message.add_clients()->set_client_id(id);
  return testnet::textBytes(message.SerializeAsString());
}

std::string idText(const Id16& id) { return std::string(id.begin(), id.end()); }

std::string randomText(size_t size) {
  std::string text(size, '\0');
  randombytes_buf(text.data(), size);
  return text;
}

class ControlConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    relay_ = std::make_unique<testserver::RelayServer>(testserver::RelayServerOptions{});
    ASSERT_TRUE(relay_->start(error)) << error;
    testserver::AuthServerOptions options;
    options.relayPort = relay_->port();
    authServer_ = std::make_unique<testserver::AuthServer>(options);
    ASSERT_TRUE(authServer_->start(error)) << error;
    randombytes_buf(accountId_.data(), accountId_.size());
  }
  void TearDown() override {
    onLoop([&] {
      for (auto& device : devices_) {
        device->recovery.reset();
        device->control.reset();
        device->auth.reset();
        device->context.reset();
      }
    });
    authServer_->stop();
    relay_->stop();
  }

  template <typename F>
  auto onLoop(F function) -> decltype(function()) {
    return loop_.call(function);
  }
  bool waitFor(const std::function<bool()>& predicate) { return loop_.waitUntil(predicate); }
  void advance(Device& d, double seconds) {
    onLoop([&] { d.context->manualTimers().advance(seconds); });
  }

  // A new device. Its look-ups fail unless `resolves`: a background sign-in
  // then waits for the address and sends nothing.
  Device& addDevice(bool resolves = false) {
    devices_.push_back(std::make_unique<Device>());
    Device& d = *devices_.back();
    d.sink.then = [&d](const testnet::AuthOutcome& outcome) {
      if (outcome.kind == "succeeded") {
        d.context->email_ = outcome.email;
        d.context->accountKey_ = outcome.accountKey;
        d.control->setReconnectWanted();
      }
      if (outcome.kind.find("succeeded") != std::string::npos) {
        d.recovery->onRelayInfo(ServerControlConnection::isUsableRelayInfo(outcome.relayInfo));
        d.control->connectWithRelayInfo(outcome.relayInfo);
      }
      if (outcome.kind == "signin failed" || outcome.kind == "signup failed") {
        d.recovery->onUserRequestFailed();
      }
    };
    onLoop([&] {
      d.context = std::make_unique<testnet::ServerTestContext>(loop_.loop());
      d.context->lookup().setFailing(!resolves);
      d.auth = std::make_unique<AuthConnection>(*d.context, d.sink, authServer_->port());
      d.control = std::make_unique<ServerControlConnection>(*d.context, d.owner, *d.auth);
      // Wired as the network service wires it.
      d.recovery = std::make_unique<RelayRecovery>(
          d.context->timers(),
          RelayRecovery::Hooks{
              [&d] { return d.control->reconnectWanted() && !d.control->isActive(); },
              [&d] { return d.auth->isPending(); }, [&d] { d.auth->startBackgroundSignin(); }});
      d.owner.ticketHeld = [&d] { return d.control->ticketHeld(); };
      d.owner.authPending = [&d] { return d.auth->isPending(); };
    });
    return d;
  }
  proto::RelayServerInfo infoFor(Device& d) {
    return testserver::issueRelayInfo(accountId_, d.id(), "127.0.0.1", relay_->port());
  }
  // Connects with fresh relay information and waits for the relay ticket.
  void connect(Device& d, bool reconnectWanted = true) {
    const proto::RelayServerInfo info = infoFor(d);
    onLoop([&] {
      if (reconnectWanted) d.control->setReconnectWanted();
      d.control->connectWithRelayInfo(info);
    });
    ASSERT_TRUE(waitFor([&] { return d.control->ticketHeld(); }));
  }
  std::vector<OwnerEvent> events(Device& d) {
    return onLoop([&] { return d.owner.events; });
  }
  // Waits until the device has seen `n` owner calls.
  std::vector<OwnerEvent> waitForEvents(Device& d, size_t n) {
    EXPECT_TRUE(waitFor([&] { return d.owner.events.size() >= n; }));
    return events(d);
  }
  void sendTo(Device& d, uint32_t type, const Bytes& body = {}) {
    ASSERT_TRUE(relay_->sendToClient(d.id(), typedPayload(type, body)));
  }

  LogCapture log_;
  LoopThread loop_;
  std::unique_ptr<testserver::RelayServer> relay_;
  std::unique_ptr<testserver::AuthServer> authServer_;
  Id16 accountId_{};
  std::vector<std::unique_ptr<Device>> devices_;
};

// The first bytes after the connect are the ticket, unchanged, whatever its
// size within the packet; the next are the answer to the server's first
// packet, sealed with counter 1.
TEST_F(ControlConnectionTest, TheTicketIsTheFirstBytesOnTheWire) {
  for (const size_t size : {size_t{0}, size_t{36}, size_t{512}}) {
    SCOPED_TRACE(size);
    Device& d = addDevice();
    testnet::TestSocket listener = testnet::TestSocket::listenLoopback();
    proto::RelayServerInfo info = infoFor(d);
    info.set_port(static_cast<uint32_t>(listener.port()));
    if (size > 0) {
      std::string ticket = randomText(size);
      testnet::putBigEndian(reinterpret_cast<uint8_t*>(ticket.data()) + 8, size - 36, 4);
      info.set_ticket(ticket);
    }
    onLoop([&] { d.control->connectWithRelayInfo(info); });
    testnet::TestSocket server = listener.accept();
    EXPECT_EQ(testnet::bytesText(server.receiveExactly(info.ticket().size())), info.ticket());

    const proto::RelayServerTicketSharedClientServerInfo& shared = info.shared_info();
    testnet::FrameKey key;
    Id16 serverNonce, clientNonce;
    std::memcpy(key.data(), shared.session_key().data(), key.size());
    std::memcpy(serverNonce.data(), shared.server_nonce_prefix().data(), 16);
    std::memcpy(clientNonce.data(), shared.client_nonce_prefix().data(), 16);
    server.sendAll(testnet::sealFrame(ControlProtocolId, key, testnet::nonceOf(serverNonce, 1),
                                      typedPayload(100)));
    Bytes frame = server.receiveExactly(36);
    const Bytes rest = server.receiveExactly(testnet::getBigEndian(frame.data() + 8, 4));
    frame.insert(frame.end(), rest.begin(), rest.end());
    testnet::OpenedFrame pong;
    ASSERT_TRUE(testnet::openFrame(frame, key, pong));
    EXPECT_EQ(pong.identifier, ControlProtocolId);
    EXPECT_EQ(pong.nonce, testnet::nonceOf(clientNonce, 1));
    EXPECT_EQ(pong.payload, typedPayload(101));

    proto::SlaveConnectionTicket ticket;
    ticket.set_ticket_part_1(randomText(16));
    ticket.set_ticket_part_2(randomText(16));
    server.sendAll(
        testnet::sealFrame(ControlProtocolId, key, testnet::nonceOf(serverNonce, 2),
                           typedPayload(5001, testnet::textBytes(ticket.SerializeAsString()))));
    ASSERT_TRUE(waitFor([&] { return d.control->ticketHeld(); }));
    EXPECT_EQ(
        onLoop([&] { return idText(d.control->ticketPart1()) + idText(d.control->ticketPart2()); }),
        ticket.ticket_part_1() + ticket.ticket_part_2());
    EXPECT_EQ(onLoop([&] { return d.control->relayPort(); }), listener.port());
    EXPECT_EQ(onLoop([&] { return d.control->remoteAddress(); }), InternetAddress::loopback());
  }
  EXPECT_EQ(log_.errors(), 0u);
}

// The server's first packet is counter-checked like every later one.
TEST_F(ControlConnectionTest, TheServersPacketsAreNonceChecked) {
  struct Case {
    const char* name;
    std::vector<uint64_t> counters;
    bool wrongId;
    const char* line;
  };
  const Case cases[] = {
      {"first counter 0", {0}, false, "invalid nonce counter: 0 <= 0"},
      {"first nonce id wrong", {1}, true, "Received TCP packet with invalid nonce id"},
      {"counter repeated", {1, 1}, false, "invalid nonce counter: 1 <= 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Device& d = addDevice();
    testnet::TestSocket listener = testnet::TestSocket::listenLoopback();
    proto::RelayServerInfo info = infoFor(d);
    info.set_port(static_cast<uint32_t>(listener.port()));
    onLoop([&] { d.control->connectWithRelayInfo(info); });
    testnet::TestSocket server = listener.accept();
    server.receiveExactly(info.ticket().size());
    testnet::FrameKey key;
    Id16 serverNonce;
    std::memcpy(key.data(), info.shared_info().session_key().data(), key.size());
    std::memcpy(serverNonce.data(), info.shared_info().server_nonce_prefix().data(), 16);
    if (c.wrongId) serverNonce[3] ^= 1;
    for (const uint64_t counter : c.counters) {
      server.sendAll(testnet::sealFrame(ControlProtocolId, key,
                                        testnet::nonceOf(serverNonce, counter),
                                        typedPayload(5002, clientsBody({}))));
    }
    ASSERT_TRUE(waitFor([&] { return d.owner.count("close all") == 1; }));
    EXPECT_EQ(log_.errors(c.line), 1u);
    EXPECT_EQ(log_.errors("Control connection: Invalid nonce -> teardown"), 1u);
    EXPECT_EQ(
        log_.count(TRELLIS_LOG_VERBOSE, "Control connection: closed but told not to reconnect"),
        1u);
    EXPECT_TRUE(server.peerClosed());
  }
}

// Each list reaches the owner one client at a time, in order: none for an
// empty list, the other clients of the account as they come and go, and
// the scripted lists of every kind.
TEST_F(ControlConnectionTest, ClientListsReachTheOwnerInOrder) {
  Device& a = addDevice();
  connect(a);
  const std::array<uint8_t, 32> issued = relay_->relayTicketOf(a.id());
  EXPECT_EQ(
      onLoop([&] { return idText(a.control->ticketPart1()) + idText(a.control->ticketPart2()); }),
      std::string(issued.begin(), issued.end()));
  // The first client of the account hears of nobody: its 5002 is empty,
  // and a marker after it is the next call.
  const std::string marker = randomText(16);
  sendTo(a, 5005, clientsBody({marker}));
  std::vector<OwnerEvent> got = waitForEvents(a, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, "relay ticket");
  EXPECT_EQ(got[1].kind, "disconnected");
  EXPECT_EQ(got[1].client.toByteString(), marker);

  Device& b = addDevice();
  connect(b);
  got = waitForEvents(a, 3);
  EXPECT_EQ(got[2].kind, "connected");
  EXPECT_EQ(got[2].client.bytes, b.id());
  const std::vector<OwnerEvent> fromB = waitForEvents(b, 2);
  EXPECT_EQ(fromB[0].kind, "relay ticket");
  EXPECT_EQ(fromB[1].kind, "connected");
  EXPECT_EQ(fromB[1].client.bytes, a.id());

  std::vector<std::string> many;
  for (int i = 0; i < 5; ++i) many.push_back(randomText(16));
  sendTo(a, 5002, clientsBody(many));
  sendTo(a, 5003, clientsBody({many[3], many[1]}));
  sendTo(a, 5006, clientsBody({many[4]}));
  got = waitForEvents(a, 11);
  ASSERT_EQ(got.size(), 11u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[3 + i].kind, "connected");
    EXPECT_EQ(got[3 + i].client.toByteString(), many[i]);
  }
  EXPECT_EQ(got[8].kind, "connected");  // 5003 is handled like 5002
  EXPECT_EQ(got[8].client.toByteString(), many[3]);
  EXPECT_EQ(got[9].client.toByteString(), many[1]);
  EXPECT_EQ(got[10].kind, "relay request");
  EXPECT_EQ(got[10].client.toByteString(), many[4]);

  // B leaves: the server tells A.
  onLoop([&] { b.control->stop(); });
  got = waitForEvents(a, 12);
  EXPECT_EQ(got[11].kind, "disconnected");
  EXPECT_EQ(got[11].client.bytes, b.id());
  EXPECT_TRUE(onLoop([&] { return a.control->isSocketOpen() && a.control->ticketHeld(); }));
  EXPECT_EQ(log_.errors(), 0u);
  EXPECT_EQ(relay_->protocolErrors(), 0u);
}

// A client list that comes before the relay ticket is handled while no
// ticket is held; every new connection starts without one.
TEST_F(ControlConnectionTest, TheTicketIsHeldOnlyAfterThe5001OfTheConnection) {
  relay_->setMode(testserver::RelayServerMode::ClientsBeforeTicket);
  Device& a = addDevice();
  connect(a);
  Device& b = addDevice();
  const proto::RelayServerInfo info = infoFor(b);
  EXPECT_FALSE(onLoop([&] {
    b.control->connectWithRelayInfo(info);
    return b.control->ticketHeld();
  }));
  const std::vector<OwnerEvent> got = waitForEvents(b, 2);
  EXPECT_EQ(got[0].kind, "connected");
  EXPECT_EQ(got[0].client.bytes, a.id());
  EXPECT_FALSE(got[0].ticketHeld);
  EXPECT_EQ(got[1].kind, "relay ticket");
  EXPECT_TRUE(got[1].ticketHeld);

  // Replaced by new information, the connection holds no ticket until the
  // new connection's 5001.
  const proto::RelayServerInfo next = infoFor(b);
  EXPECT_FALSE(onLoop([&] {
    b.control->connectWithRelayInfo(next);
    return b.control->ticketHeld();
  }));
}

// Every packet that cannot be handled ends the connection before any of
// its clients is handled: the owner's closeAll runs while no sign-in is
// pending, then a background sign-in starts.
TEST_F(ControlConnectionTest, AnUnhandledPacketTearsDownBeforeAnyClientIsHandled) {
  const std::string id = randomText(16);
  proto::SlaveConnectionRequest request;
  request.set_peer_client_id(id);
  request.set_data(std::string());
  proto::SlaveConnectionTicket shortTicket;
  shortTicket.set_ticket_part_1(randomText(15));
  shortTicket.set_ticket_part_2(randomText(16));
  struct Case {
    const char* name;
    Bytes payload;
    const char* line;  // logged before the teardown, when not null
  };
  const Case cases[] = {
      {"5004 from the server", typedPayload(5004, testnet::textBytes(request.SerializeAsString())),
       "Control connection: Unknown message received"},
      {"an unknown type", typedPayload(9999), "Control connection: Unknown message received"},
      {"a payload shorter than a type", Bytes{0x13, 0x8A}, "Unknown message received"},
      {"an element without id", typedPayload(5002, Bytes{0x0A, 0x02, 0x12, 0x00}), nullptr},
      {"a 15-byte id among good ones", typedPayload(5002, clientsBody({id, id.substr(1), id})),
       "Control connection: Received client id of invalid length"},
      {"a 17-byte id leaving", typedPayload(5005, clientsBody({id + "x"})),
       "Received client id of invalid length"},
      {"a 15-byte ticket part",
       typedPayload(5001, testnet::textBytes(shortTicket.SerializeAsString())),
       "Control connection: Received relay ticket part of invalid length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Device& d = addDevice();
    connect(d);
    ASSERT_TRUE(waitFor([&] { return d.owner.events.size() == 1; }));  // the ticket
    ASSERT_TRUE(relay_->sendToClient(d.id(), c.payload));
    ASSERT_TRUE(waitFor([&] { return d.owner.count("close all") == 1; }));
    const std::vector<OwnerEvent> got = events(d);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, "relay ticket");
    EXPECT_EQ(got[1].kind, "close all");
    EXPECT_FALSE(got[1].authPending);
    if (c.line != nullptr) {
      EXPECT_EQ(log_.errors(c.line), 1u);
    }
    EXPECT_EQ(log_.errors("Control connection: Received packet error -> teardown"), 1u);
    EXPECT_TRUE(onLoop([&] {
      return !d.control->isSocketOpen() && !d.control->ticketHeld() &&
             d.control->reconnectWanted() && d.auth->isPending() && d.auth->isRetrying() &&
             d.auth->requestType() == AuthRequestType::SIGNIN_BACKGROUND;
    }));
    // Gone from the server before the next device comes, so that device
    // hears of nobody.
    ASSERT_TRUE(relay_->waitUntil(
        [&](const testserver::RelayServer& r) { return !r.isConnected(d.id()); }));
  }
}

// Signed up, connected, dropped by the server: closeAll, then a background
// sign-in whose fresh relay information connects again with a new ticket.
TEST_F(ControlConnectionTest, ADropRunsCloseAllThenABackgroundSigninThatReconnects) {
  Device& d = addDevice(true);
  onLoop([&] {
    d.auth->startRequest(AuthRequestType::SIGNUP, "drop@example.org", testnet::secret(kPassword));
  });
  ASSERT_TRUE(waitFor([&] { return d.control->ticketHeld(); }));
  const std::array<uint8_t, 32> firstTicket = relay_->relayTicketOf(d.id());

  ASSERT_TRUE(relay_->dropClient(d.id()));
  ASSERT_TRUE(waitFor([&] { return d.owner.count("close all") == 1; }));
  const std::vector<OwnerEvent> got = events(d);
  EXPECT_EQ(got.back().kind, "close all");
  EXPECT_FALSE(got.back().authPending);
  EXPECT_TRUE(onLoop([&] {
    return d.auth->requestType() == AuthRequestType::SIGNIN_BACKGROUND && d.auth->isRetrying();
  }));
  EXPECT_EQ(
      log_.count(TRELLIS_LOG_VERBOSE, "Control connection: closed properly by the other side"), 1u);

  // The authentication connection waits for its cooldown, then signs in
  // with the account key the sign-up gave.
  ASSERT_TRUE(waitFor([&] { return !d.auth->isSocketOpen(); }));
  advance(d, AuthConnection::kRetryCooldownSeconds);
  ASSERT_TRUE(waitFor([&] { return d.control->ticketHeld(); }));
  EXPECT_NE(relay_->relayTicketOf(d.id()), firstTicket);
  const std::vector<testserver::DecodedRequest> requests = authServer_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].type, 8106u);
  EXPECT_EQ(requests[1].type, 8108u);
  EXPECT_EQ(requests[1].email, "drop@example.org");
  EXPECT_EQ(onLoop([&] { return d.sink.outcomes.back().kind; }), "background succeeded");
  EXPECT_EQ(relay_->protocolErrors(), 0u);
  EXPECT_EQ(authServer_->protocolErrors(), 0u);
}

// Once reconnecting is no longer wanted, a close still runs closeAll, and
// nothing signs in again.
TEST_F(ControlConnectionTest, NothingReconnectsOnceReconnectingIsNotWanted) {
  Device& d = addDevice();
  connect(d);
  onLoop([&] { d.control->stop(); });
  EXPECT_EQ(onLoop([&] { return d.owner.count("close all"); }), 1u);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Control connection: closed but told not to reconnect"),
            1u);
  EXPECT_FALSE(onLoop([&] { return d.auth->isPending() || d.control->reconnectWanted(); }));
  ASSERT_TRUE(
      relay_->waitUntil([&](const testserver::RelayServer& r) { return !r.isConnected(d.id()); }));

  // Never wanted: a drop by the server ends the same way.
  Device& e = addDevice();
  connect(e, false);
  ASSERT_TRUE(relay_->dropClient(e.id()));
  ASSERT_TRUE(waitFor([&] { return e.owner.count("close all") == 1; }));
  EXPECT_FALSE(onLoop([&] { return e.auth->isPending(); }));
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Control connection: closed but told not to reconnect"),
            2u);
}

// A control loss while the user's sign-in is pending runs closeAll but
// leaves the sign-in alone: its answer brings fresh relay information.
TEST_F(ControlConnectionTest, ALossDuringAUserSigninLeavesTheSigninAlone) {
  Device& d = addDevice();
  connect(d);
  onLoop([&] {
    d.auth->startRequest(AuthRequestType::SIGNIN, "pending@example.org",
                         testnet::secret(kPassword));
  });
  ASSERT_TRUE(relay_->dropClient(d.id()));
  ASSERT_TRUE(waitFor([&] { return d.owner.count("close all") == 1; }));
  EXPECT_TRUE(onLoop([&] {
    return d.auth->hasPendingUserRequest() && d.auth->requestType() == AuthRequestType::SIGNIN &&
           d.auth->holdsPassword() && !d.auth->isRetrying();
  }));
  EXPECT_EQ(
      log_.count(TRELLIS_LOG_VERBOSE,
                 "Control connection: closed; the pending sign-in brings new relay information"),
      1u);
}

// Clients that must wait for room among the pending relayed links cost one
// Error line a message, however many of its ids wait.
TEST_F(ControlConnectionTest, ClientsWaitingForRoomCostOneErrorLineAMessage) {
  Device& a = addDevice();
  connect(a);
  onLoop([&] { a.owner.connectedWait = true; });
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(randomText(16));
  sendTo(a, 5002, clientsBody(ids));
  sendTo(a, 5003, clientsBody({ids[0]}));
  sendTo(a, 5005, clientsBody({ids[1]}));
  waitForEvents(a, 1 + 20 + 1 + 1);
  EXPECT_EQ(log_.errors("Too many relayed connections pending"), 2u);
  EXPECT_EQ(log_.errors("Too many relayed connections pending: 21 clients wait for room"), 1u);
}

// A user's request that fails after it took the place of the background
// sign-in the control connection waits for: the background sign-in starts
// again, and the control connection holds a ticket again. Two ways there:
// the control connection drops while the request is pending (its sign-in
// is deferred), or it dropped before and its background sign-in is retrying
// when the request displaces it.
TEST_F(ControlConnectionTest, AFailedUserRequestBringsTheRelayBack) {
  for (const bool dropFirst : {false, true}) {
    SCOPED_TRACE(dropFirst ? "displaced" : "deferred");
    Device& d = addDevice(true);
    const std::string email = dropFirst ? "displaced@example.org" : "deferred@example.org";
    onLoop(
        [&] { d.auth->startRequest(AuthRequestType::SIGNUP, email, testnet::secret(kPassword)); });
    ASSERT_TRUE(waitFor([&] { return d.control->ticketHeld(); }));
    const size_t before = authServer_->requests().size();
    if (dropFirst) {
      // Dropped, and its background sign-in waits for the auth server,
      // which the user's request then replaces.
      authServer_->setMode(testserver::AuthServerMode::Silent);
      ASSERT_TRUE(relay_->dropClient(d.id()));
      ASSERT_TRUE(waitFor([&] {
        return d.auth->requestType() == AuthRequestType::SIGNIN_BACKGROUND && d.auth->isPending();
      }));
      advance(d, AuthConnection::kRetryCooldownSeconds);
      authServer_->setMode(testserver::AuthServerMode::Normal);
      onLoop([&] {
        d.auth->startRequest(AuthRequestType::SIGNIN, email, testnet::secret("wrong password"));
      });
    } else {
      onLoop([&] {
        d.auth->startRequest(AuthRequestType::SIGNIN, email, testnet::secret("wrong password"));
      });
      ASSERT_TRUE(relay_->dropClient(d.id()));
    }
    ASSERT_TRUE(waitFor([&] {
      return !d.sink.outcomes.empty() && d.sink.outcomes.back().kind == "signin failed";
    }));
    EXPECT_EQ(onLoop([&] { return d.sink.outcomes.back().code; }), 1);
    ASSERT_TRUE(waitFor([&] { return !d.control->isActive() && !d.auth->isSocketOpen(); }));
    // The background sign-in runs again, after the cooldown since the
    // failed request's connect, and brings the relay back.
    advance(d, 0);
    EXPECT_TRUE(onLoop([&] {
      return d.auth->isPending() && d.auth->requestType() == AuthRequestType::SIGNIN_BACKGROUND;
    }));
    advance(d, AuthConnection::kRetryCooldownSeconds);
    ASSERT_TRUE(waitFor([&] { return d.control->ticketHeld(); }));
    const std::vector<testserver::DecodedRequest> requests = authServer_->requests();
    ASSERT_GT(requests.size(), before + 1);
    EXPECT_EQ(requests.back().type, 8108u);
  }
}

// Relay information the control connection refuses is asked for again
// through a background sign-in after 60 s, then 120 s, and so on; the
// control connection holds a ticket once an answer is usable, and the
// back-off starts again from 60 s.
TEST_F(ControlConnectionTest, RefusedRelayInformationIsAskedForAgainAfterABackoff) {
  Device& d = addDevice(true);
  authServer_->setMode(testserver::AuthServerMode::UnusableRelayInfo);
  onLoop([&] {
    d.auth->startRequest(AuthRequestType::SIGNUP, "backoff@example.org",
                         testnet::secret(kPassword));
  });
  ASSERT_TRUE(waitFor([&] { return d.recovery->isArmed(); }));
  EXPECT_EQ(log_.errors("Control connection: Invalid relay server information"), 1u);
  const auto requestsSent = [&] { return authServer_->requests().size(); };
  EXPECT_EQ(requestsSent(), 1u);
  for (const double backoff : {60.0, 120.0, 240.0}) {
    SCOPED_TRACE(backoff);
    advance(d, backoff - 1);
    EXPECT_FALSE(onLoop([&] { return d.auth->isPending(); }));
    const size_t before = requestsSent();
    if (backoff == 240.0) authServer_->setMode(testserver::AuthServerMode::Normal);
    advance(d, 1);
    ASSERT_TRUE(waitFor([&] { return !d.auth->isPending(); }));
    EXPECT_EQ(requestsSent(), before + 1);
    EXPECT_EQ(authServer_->requests().back().type, 8108u);
  }
  ASSERT_TRUE(waitFor([&] { return d.control->ticketHeld(); }));
  EXPECT_EQ(log_.errors("Control connection: Invalid relay server information"), 3u);
  EXPECT_FALSE(onLoop([&] { return d.recovery->isArmed(); }));
  EXPECT_EQ(onLoop([&] { return d.recovery->nextBackoff(); }), 60.0);
}

// Relay information that cannot be used is refused before anything
// changes: no connect, no loss handling, and a running connection stays.
TEST_F(ControlConnectionTest, UnusableRelayInformationIsRefused) {
  using Change = std::function<void(proto::RelayServerInfo&)>;
  const auto ticketOfSize = [](size_t size, int lengthError) {
    return [size, lengthError](proto::RelayServerInfo& info) {
      std::string ticket = randomText(size);
      testnet::putBigEndian(reinterpret_cast<uint8_t*>(ticket.data()) + 8,
                            static_cast<uint64_t>(static_cast<int64_t>(size) - 36 + lengthError),
                            4);
      info.set_ticket(ticket);
    };
  };
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"a host name", [](auto& i) { i.set_address("relay.example"); }},
      {"an empty address", [](auto& i) { i.set_address(""); }},
      {"the broadcast address", [](auto& i) { i.set_address("255.255.255.255"); }},
      {"an address with a NUL", [](auto& i) { i.set_address(std::string("127.0.0.1\0x", 11)); }},
      {"port 0", [](auto& i) { i.set_port(0); }},
      {"port 65536", [](auto& i) { i.set_port(65536); }},
      {"a 31-byte session key",
       [](auto& i) { i.mutable_shared_info()->set_session_key(randomText(31)); }},
      {"a 33-byte session key",
       [](auto& i) { i.mutable_shared_info()->set_session_key(randomText(33)); }},
      {"a 15-byte client prefix",
       [](auto& i) { i.mutable_shared_info()->set_client_nonce_prefix(randomText(15)); }},
      {"a 17-byte server prefix",
       [](auto& i) { i.mutable_shared_info()->set_server_nonce_prefix(randomText(17)); }},
      {"a 35-byte ticket", [](auto& i) { i.set_ticket(randomText(35)); }},
      {"a 513-byte ticket", ticketOfSize(513, 0)},
      {"a length field one too large", ticketOfSize(200, 1)},
      {"a length field one too small", ticketOfSize(200, -1)},
  };
  Device& fresh = addDevice();
  Device& running = addDevice();
  connect(running);
  size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Device* d : {&fresh, &running}) {
      proto::RelayServerInfo info = infoFor(*d);
      c.change(info);
      EXPECT_FALSE(ServerControlConnection::isUsableRelayInfo(info));
      onLoop([&] { d->control->connectWithRelayInfo(info); });
      EXPECT_EQ(log_.errors("Control connection: Invalid relay server information"), ++refusals);
    }
    EXPECT_FALSE(onLoop([&] { return fresh.control->isActive(); }));
    EXPECT_EQ(onLoop([&] { return fresh.control->relayPort(); }), -1);
    EXPECT_TRUE(
        onLoop([&] { return running.control->isSocketOpen() && running.control->ticketHeld(); }));
  }
  EXPECT_TRUE(onLoop([&] { return fresh.owner.events.empty(); }));
  EXPECT_EQ(onLoop([&] { return running.owner.events.size(); }), 1u);  // its ticket
  EXPECT_TRUE(relay_->isConnected(running.id()));
}

// The same information again replaces the running connection without a
// loss report and goes on counting its packets; new information starts at 1.
TEST_F(ControlConnectionTest, RepeatedRelayInformationContinuesTheCounter) {
  Device& d = addDevice();
  const proto::RelayServerInfo info = infoFor(d);
  const auto userActive = [&] {
    onLoop([&] {
      d.control->send(OutgoingMessage(ClientId(), trellisproto::MSG_USER_ACTIVE,
                                      std::make_unique<proto::EmptyMessage>()));
    });
  };
  const auto counters = [&](size_t n) {
    EXPECT_TRUE(relay_->waitUntil(
        [&](const testserver::RelayServer& r) { return r.packetsFrom(d.id()).size() >= n; }));
    std::vector<uint64_t> result;
    for (const testserver::ControlPacket& p : relay_->packetsFrom(d.id())) {
      EXPECT_EQ(p.payload, typedPayload(5007));
      result.push_back(p.counter);
    }
    return result;
  };
  onLoop([&] {
    d.control->setReconnectWanted();
    d.control->connectWithRelayInfo(info);
  });
  ASSERT_TRUE(waitFor([&] { return d.control->ticketHeld(); }));
  userActive();
  EXPECT_EQ(counters(1), (std::vector<uint64_t>{1}));

  onLoop([&] { d.control->connectWithRelayInfo(info); });
  EXPECT_EQ(onLoop([&] { return d.owner.count("close all"); }), 1u);
  EXPECT_TRUE(onLoop([&] { return d.control->reconnectWanted() && !d.auth->isPending(); }));
  advance(d, ServerControlConnection::kReconnectCooldownSeconds);
  ASSERT_TRUE(waitFor([&] { return d.control->ticketHeld(); }));
  userActive();
  EXPECT_EQ(counters(2), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(testnet::bytesText(relay_->firstFrameOf(d.id())), info.ticket());

  onLoop([&] { d.control->connectWithRelayInfo(infoFor(d)); });
  advance(d, ServerControlConnection::kReconnectCooldownSeconds);
  ASSERT_TRUE(waitFor([&] { return d.control->ticketHeld(); }));
  userActive();
  EXPECT_EQ(counters(3), (std::vector<uint64_t>{1, 2, 1}));
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "closed but told not to reconnect"), 0u);
  EXPECT_EQ(relay_->protocolErrors(), 0u);
}

// Two relayed links, as peers open them: the 88-byte unsealed ticket frame,
// then the 5004 sealed with the control connection's session key. The
// first waits (its peer is asked with 5006), the second pairs with it, and
// from then on every byte passes unchanged both ways.
TEST_F(ControlConnectionTest, TheRelaySplicesTwoLinksThatAskForEachOther) {
  Device& a = addDevice();
  Device& b = addDevice();
  connect(a);
  connect(b);
  const auto open = [&](Device& from, Device& to) {
    testnet::TestSocket link = testnet::TestSocket::connectLoopback(relay_->port());
    link.setNoDelay();
    std::array<uint8_t, 32> ticket;
    Key key;
    onLoop([&] {
      std::memcpy(ticket.data(), from.control->ticketPart1().data(), 16);
      std::memcpy(ticket.data() + 16, from.control->ticketPart2().data(), 16);
      key = from.control->sessionKey();
    });
    const Bytes opening = testnet::plainFrame(
        RelayTicketProtocolId, typedPayload(5001, Bytes(ticket.begin(), ticket.end())));
    EXPECT_EQ(opening.size(), 88u);
    link.sendAll(opening);
    Bytes request{0x0A, 0x10};
    const Id16 peer = to.id();
    request.insert(request.end(), peer.begin(), peer.end());
    request.insert(request.end(), {0x12, 0x00});
    testnet::FrameNonce nonce;
    randombytes_buf(nonce.data(), nonce.size());
    link.sendAll(testnet::sealFrame(ControlProtocolId, key, nonce, typedPayload(5004, request)));
    return link;
  };
  const auto frameOf = [](uint8_t seed, size_t size) {
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(seed + i);
    testnet::FrameKey key{};
    key[0] = seed;
    return testnet::sealFrame(PeerProtocolId, key, testnet::FrameNonce{}, payload);
  };

  testnet::TestSocket linkA = open(a, b);
  const Bytes early = frameOf(1, 40);  // sent before the peer's link exists
  linkA.sendAll(early);
  ASSERT_TRUE(waitFor([&] { return b.owner.count("relay request") == 1; }));
  EXPECT_EQ(events(b).back().client.bytes, a.id());
  testnet::TestSocket linkB = open(b, a);
  ASSERT_TRUE(
      relay_->waitUntil([](const testserver::RelayServer& r) { return r.splicedLinks() == 1; }));

  EXPECT_EQ(linkB.receiveExactly(early.size()), early);
  const Bytes fromA = frameOf(2, 3000), fromB = frameOf(3, 17);
  linkA.sendAll(fromA);
  linkB.sendAll(fromB);
  EXPECT_EQ(linkB.receiveExactly(fromA.size()), fromA);
  EXPECT_EQ(linkA.receiveExactly(fromB.size()), fromB);
  linkA.close();
  EXPECT_TRUE(linkB.peerClosed());
  EXPECT_EQ(relay_->protocolErrors(), 0u);
  EXPECT_EQ(onLoop([&] { return a.owner.count("relay request"); }), 0u);
}

}  // namespace
}  // namespace trellisnet
