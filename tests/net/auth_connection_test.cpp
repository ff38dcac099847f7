#include "net/auth/auth_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth_server/auth_server.h"
#include "net/relay/server_control_connection.h"
#include "net/server_harness.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"

using namespace trellis::foundation;

namespace trellisnet {
namespace {

using testnet::AuthOutcome;
using testnet::expectedPasswordHash;
using testnet::rawFields;
using testserver::AuthServer;
using testserver::AuthServerMode;

constexpr char kPassword[] = "correct horse battery";
constexpr int kRelayPort = 30003;  // named in the relay information; never connected here

class AuthConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::AuthServerOptions options;
    options.relayPort = kRelayPort;
    server_ = std::make_unique<AuthServer>(options);
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    onLoop([&] {
      context_ = std::make_unique<testnet::ServerTestContext>(loop_.loop());
      connection_ = std::make_unique<AuthConnection>(*context_, sink_, server_->port());
    });
  }
  void TearDown() override {
    onLoop([&] {
      connection_.reset();
      context_.reset();
    });
    server_->stop();
  }

  template <typename F>
  auto onLoop(F function) -> decltype(function()) {
    return loop_.call(function);
  }
  void advance(double seconds) {
    onLoop([&] { context_->manualTimers().advance(seconds); });
  }
  bool waitFor(const std::function<bool()>& predicate) { return loop_.waitUntil(predicate); }

  // Starts a request of the kind for the e-mail; a background sign-in takes
  // the e-mail and the account key from the context. Right after the start
  // (before any answer): whether a user request is pending, and whether the
  // connection holds a password.
  std::pair<bool, bool> start(AuthRequestType type, const std::string& email,
                              const std::string& password = kPassword) {
    return onLoop([&] {
      if (type == AuthRequestType::SIGNIN_BACKGROUND) {
        context_->email_ = email;
        connection_->startBackgroundSignin();
      } else {
        connection_->startRequest(type, email, testnet::secret(password));
      }
      return std::make_pair(connection_->hasPendingUserRequest(), connection_->holdsPassword());
    });
  }
  // Waits until `n` outcomes have come and the connection has closed.
  std::vector<AuthOutcome> outcomes(size_t n = 1) {
    EXPECT_TRUE(
        waitFor([&] { return sink_.outcomes.size() >= n && !connection_->isSocketOpen(); }));
    return onLoop([&] { return sink_.outcomes; });
  }
  // The kind of the first outcome, once it has come.
  std::string outcomeKind() {
    const std::vector<AuthOutcome> got = outcomes();
    return got.empty() ? "(none)" : got[0].kind;
  }
  // Ends whatever the connection does and lets the cooldown pass, so the
  // next request connects at once.
  void settle() {
    onLoop([&] {
      connection_->stop();
      sink_.outcomes.clear();
    });
    advance(AuthConnection::kRetryCooldownSeconds);
  }
  void addAccount(const std::string& email, const std::string& password = kPassword) {
    server_->addAccount(email, expectedPasswordHash(email, password));
  }
  std::string ownId() {
    return onLoop([&] { return context_->ownClientId().toByteString(); });
  }

  LogCapture log_;
  LoopThread loop_;
  std::unique_ptr<AuthServer> server_;
  std::unique_ptr<testnet::ServerTestContext> context_;
  testnet::RecordingSink sink_;
  std::unique_ptr<AuthConnection> connection_;
};

// Each request against the server in one state, with the one outcome it
// must hand over; afterwards the connection is closed and holds no
// password, and only a failed background sign-in is still retrying.
TEST_F(AuthConnectionTest, EachRequestHandsOverTheServersOutcome) {
  enum class Account { None, SamePassword, OtherPassword };
  struct Case {
    const char* name;
    AuthServerMode mode;
    Account account;
    AuthRequestType type;
    const char* kind;
    int32_t code;
    bool newAccount;
  };
  using M = AuthServerMode;
  using T = AuthRequestType;
  const Case cases[] = {
      {"sign-up of a new e-mail", M::Normal, Account::None, T::SIGNUP, "succeeded", 0, true},
      {"sign-up again, same password", M::Normal, Account::SamePassword, T::SIGNUP, "succeeded", 0,
       false},
      {"sign-up of a taken e-mail", M::Normal, Account::OtherPassword, T::SIGNUP, "signup failed",
       1, false},
      {"sign-in", M::Normal, Account::SamePassword, T::SIGNIN, "succeeded", 0, false},
      {"sign-in, wrong password", M::Normal, Account::OtherPassword, T::SIGNIN, "signin failed", 1,
       false},
      {"sign-in, unknown e-mail", M::Normal, Account::None, T::SIGNIN, "signin failed", 2, false},
      {"sign-in, server says 125", M::FailProtocol, Account::SamePassword, T::SIGNIN,
       "signin failed", 125, false},
      {"sign-in, server says 127", M::FailServer, Account::SamePassword, T::SIGNIN, "signin failed",
       127, false},
      {"sign-up, server says 127", M::FailServer, Account::None, T::SIGNUP, "signup failed", 127,
       false},
      {"sign-up, 8006", M::ProtocolMismatch, Account::None, T::SIGNUP, "signup failed", 125, false},
      {"sign-in, 8006", M::ProtocolMismatch, Account::SamePassword, T::SIGNIN, "signin failed", 125,
       false},
      {"background, 8006", M::ProtocolMismatch, Account::SamePassword, T::SIGNIN_BACKGROUND,
       "background failed", 125, false},
      {"sign-up, 31-byte keys", M::ShortKeys, Account::None, T::SIGNUP, "signup failed", 127,
       false},
      {"sign-in, 31-byte keys", M::ShortKeys, Account::SamePassword, T::SIGNIN, "signin failed",
       127, false},
      {"background, 31-byte keys are not read", M::ShortKeys, Account::SamePassword,
       T::SIGNIN_BACKGROUND, "background succeeded", 0, false},
      {"background sign-in", M::Normal, Account::SamePassword, T::SIGNIN_BACKGROUND,
       "background succeeded", 0, false},
      {"background, unknown e-mail", M::Normal, Account::None, T::SIGNIN_BACKGROUND,
       "background failed", 2, false},
      {"background, wrong account key", M::Normal, Account::OtherPassword, T::SIGNIN_BACKGROUND,
       "background failed", 1, false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "case" + std::to_string(++number) + "@example.org";
    server_->setMode(c.mode);
    if (c.account == Account::SamePassword) addAccount(email);
    if (c.account == Account::OtherPassword) addAccount(email, "another password");
    AuthServer::Key accountKey{}, lanKeyMaterial{};
    server_->accountKeys(email, accountKey, lanKeyMaterial);
    // A background sign-in sends the key the account holds, except where
    // the account was made with another password: then a key of its own.
    onLoop([&] {
      context_->accountKey_ = c.account == Account::OtherPassword ? randomBytes32() : accountKey;
    });

    const std::pair<bool, bool> atStart = start(c.type, email);
    EXPECT_EQ(atStart.first, c.type != T::SIGNIN_BACKGROUND);
    EXPECT_EQ(atStart.second, c.type != T::SIGNIN_BACKGROUND);
    const std::vector<AuthOutcome> got = outcomes();
    ASSERT_EQ(got.size(), 1u);
    const AuthOutcome& outcome = got[0];
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.code, c.code);
    if (outcome.kind == std::string("succeeded")) {
      server_->accountKeys(email, accountKey, lanKeyMaterial);
      EXPECT_EQ(outcome.isSignup, c.type == T::SIGNUP);
      EXPECT_EQ(outcome.newAccount, c.newAccount);
      EXPECT_EQ(outcome.email, email);
      EXPECT_EQ(outcome.password, kPassword);
      EXPECT_EQ(outcome.accountKey, accountKey);
      EXPECT_EQ(outcome.lanKeyMaterial, lanKeyMaterial);
    }
    if (outcome.kind.find("succeeded") != std::string::npos) {
      // Fresh relay information whose ticket the relay server can open.
      const trellisproto::proto::RelayServerInfo& relay = outcome.relayInfo;
      EXPECT_TRUE(ServerControlConnection::isUsableRelayInfo(relay));
      EXPECT_EQ(relay.address(), "127.0.0.1");
      EXPECT_EQ(relay.port(), static_cast<uint32_t>(kRelayPort));
      testserver::RelayGrant grant;
      ASSERT_TRUE(testserver::openRelayTicket(testnet::textBytes(relay.ticket()), grant));
      EXPECT_EQ(testnet::bytesText(testnet::Bytes(grant.clientId.begin(), grant.clientId.end())),
                ownId());
    }
    EXPECT_FALSE(onLoop([&] { return connection_->holdsPassword(); }));
    EXPECT_FALSE(onLoop([&] { return connection_->holdsSessionKey(); }));  // wiped at the close
    EXPECT_FALSE(onLoop([&] { return connection_->hasPendingUserRequest(); }));
    const bool retrying = outcome.kind == std::string("background failed");
    EXPECT_EQ(onLoop([&] { return connection_->isRetrying(); }), retrying);
    EXPECT_EQ(onLoop([&] { return connection_->isPending(); }), retrying);
    if (c.mode != M::ProtocolMismatch) {
      ASSERT_FALSE(server_->requests().empty());
      EXPECT_EQ(server_->requests().back().email, email);
    }
    settle();
  }
  EXPECT_EQ(server_->protocolErrors(), 0u);
  EXPECT_EQ(log_.errors("Received packet error"), 0u);
  EXPECT_EQ(log_.errors("Received keys of invalid length"), 2u);
}

// The requests as the server decodes them, and their fields by number: the
// sign-up's hash is field 2 and its client id field 3, the sign-ins' the
// other way round; the hash is PBKDF2 over the e-mail, computed here.
TEST_F(AuthConnectionTest, RequestsCarryTheirFieldsUnderTheirOwnNumbers) {
  const std::string email = "fields@example.org";
  const std::string hash = expectedPasswordHash(email, kPassword);
  onLoop([&] {
    context_->description_.info2 = "Linux 6.1";
    context_->description_.info3 = "TrellisLib test";
  });
  start(AuthRequestType::SIGNUP, email);
  ASSERT_EQ(outcomeKind(), "succeeded");
  settle();
  start(AuthRequestType::SIGNIN, email);
  ASSERT_EQ(outcomeKind(), "succeeded");
  settle();
  AuthServer::Key accountKey{}, lanKeyMaterial{};
  ASSERT_TRUE(server_->accountKeys(email, accountKey, lanKeyMaterial));
  onLoop([&] { context_->accountKey_ = accountKey; });
  start(AuthRequestType::SIGNIN_BACKGROUND, email);
  ASSERT_EQ(outcomeKind(), "background succeeded");

  const std::string id = ownId();
  const std::string key(accountKey.begin(), accountKey.end());
  const std::vector<testserver::DecodedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const testserver::DecodedRequest& r : requests) {
    EXPECT_EQ(r.email, email);
    EXPECT_EQ(r.clientId, id);
    EXPECT_EQ(r.challenge, r.issuedChallenge);
    EXPECT_EQ(r.challenge.size(), 16u);
  }
  EXPECT_EQ(requests[0].type, 8106u);
  EXPECT_EQ(requests[0].passwordHash, hash);
  EXPECT_EQ(requests[1].type, 8107u);
  EXPECT_EQ(requests[1].passwordHash, hash);
  EXPECT_FALSE(requests[1].hasAccountKey);
  EXPECT_EQ(requests[2].type, 8108u);
  EXPECT_EQ(requests[2].accountKey, key);
  EXPECT_FALSE(requests[2].hasPasswordHash);

  std::vector<testserver::ClientPacket> inits, bodies;
  for (const testserver::ClientPacket& packet : server_->packets()) {
    (packet.type == 8105 ? inits : bodies).push_back(packet);
  }
  ASSERT_EQ(inits.size(), 3u);
  ASSERT_EQ(bodies.size(), 3u);
  const testnet::RawFields signup = rawFields(bodies[0].body);
  EXPECT_EQ(signup.order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(signup.bytes.at(2), hash);
  EXPECT_EQ(signup.bytes.at(3), id);
  const testnet::RawFields signin = rawFields(bodies[1].body);
  EXPECT_EQ(signin.order, (std::vector<int>{1, 2, 3, 5}));
  EXPECT_EQ(signin.bytes.at(2), id);
  EXPECT_EQ(signin.bytes.at(3), hash);
  const testnet::RawFields background = rawFields(bodies[2].body);
  EXPECT_EQ(background.order, (std::vector<int>{1, 2, 4, 5}));
  EXPECT_EQ(background.bytes.at(4), key);

  std::vector<std::string> sessionKeys;
  for (const testserver::ClientPacket& packet : inits) {
    const testnet::RawFields init = rawFields(packet.body);
    EXPECT_EQ(init.order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(init.bytes.at(1).size(), 32u);
    EXPECT_EQ(init.bytes.at(2).size(), 16u);
    EXPECT_EQ(init.varints.at(3), 1u);
    EXPECT_EQ(init.bytes.at(4), "Linux 6.1");
    EXPECT_EQ(init.bytes.at(5), "TrellisLib test");
    EXPECT_EQ(init.varints.at(6), 1u);
    sessionKeys.push_back(init.bytes.at(1));
  }
  // A new session key for every connection.
  EXPECT_NE(sessionKeys[0], sessionKeys[1]);
  EXPECT_NE(sessionKeys[1], sessionKeys[2]);
  EXPECT_EQ(server_->protocolErrors(), 0u);
}

// Client description strings far beyond a packet still give one init,
// each string cut to 960 bytes at a character boundary; the sign-in goes on.
TEST_F(AuthConnectionTest, LongDescriptionsAreCutSoTheInitFitsOnePacket) {
  std::string second = "ab";
  while (second.size() < 5000) second += "\xE2\x82\xAC";  // the euro sign, 3 bytes
  const std::string third(3000, 'x');
  onLoop([&] {
    context_->description_.info2 = second;
    context_->description_.info3 = third;
  });
  const std::string email = "long@example.org";
  addAccount(email);
  start(AuthRequestType::SIGNIN, email);
  ASSERT_EQ(outcomeKind(), "succeeded");

  std::vector<testserver::ClientPacket> packets = server_->packets();
  ASSERT_EQ(packets.size(), 2u);  // the init and the request, no long message
  EXPECT_EQ(packets[0].type, 8105u);
  const testnet::RawFields init = rawFields(packets[0].body);
  EXPECT_EQ(init.bytes.at(4), second.substr(0, 959));  // 960 falls inside a character
  EXPECT_EQ(init.bytes.at(5), third.substr(0, 960));
  EXPECT_EQ(onLoop([&] { return context_->clientDescription().info2; }), second);
}

// A lost or broken connection fails a sign-up or sign-in with 126.
TEST_F(AuthConnectionTest, AConnectionLostBeforeTheAnswerFailsWith126) {
  struct Case {
    const char* name;
    AuthServerMode mode;
    AuthRequestType type;
    const char* line;  // an Error line logged on the way, when not null
  };
  const Case cases[] = {
      // Whether the request or the server's close comes first decides what
      // the loss looks like (end of stream or reset); either is a loss.
      {"server closes after the challenge", AuthServerMode::CloseAfterChallenge,
       AuthRequestType::SIGNIN, nullptr},
      {"15-byte challenge", AuthServerMode::ShortChallenge, AuthRequestType::SIGNIN,
       "Auth connection: Challenge not provided or challenge length invalid"},
      {"15-byte challenge, sign-up", AuthServerMode::ShortChallenge, AuthRequestType::SIGNUP,
       "Auth connection: Received packet error -> teardown"},
      {"answer shorter than a type", AuthServerMode::TypelessAnswer, AuthRequestType::SIGNIN,
       "Auth connection: Received auth packet without a message type"},
      {"10 s of silence", AuthServerMode::Silent, AuthRequestType::SIGNIN,
       "Auth connection: Send/receive timeout -> teardown"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "lost" + std::to_string(++number) + "@example.org";
    addAccount(email);
    server_->setMode(c.mode);
    log_.clear();
    const size_t before = server_->packets().size();
    start(c.type, email);
    if (c.mode == AuthServerMode::Silent) {
      ASSERT_TRUE(
          server_->waitUntil([&](const AuthServer& s) { return s.packets().size() > before; }));
      // Connecting again while the socket is open does nothing.
      onLoop([&] { connection_->connect(); });
      advance(PacketBasedTcpConnection::kProgressTimeoutSeconds);
    }
    const std::vector<AuthOutcome> got = outcomes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, c.type == AuthRequestType::SIGNUP ? "signup failed" : "signin failed");
    EXPECT_EQ(got[0].code, 126);
    if (c.line != nullptr) {
      EXPECT_EQ(log_.errors(c.line), 1u);
    }
    EXPECT_FALSE(onLoop([&] { return connection_->holdsPassword() || connection_->isPending(); }));
    settle();
  }
  EXPECT_EQ(server_->connectionsAccepted(), std::size(cases));
}

// A background sign-in whose connection breaks, or whose server refuses it,
// reports no loss and connects again after the 10-second cooldown.
TEST_F(AuthConnectionTest, ABackgroundSigninConnectsAgainAfterTheCooldown) {
  struct Case {
    const char* name;
    AuthServerMode mode;
    bool advanceFirst;  // the break needs 10 s of silence first
  };
  const Case cases[] = {
      {"15-byte challenge", AuthServerMode::ShortChallenge, false},
      {"10 s of silence", AuthServerMode::Silent, true},
      {"refused with 125", AuthServerMode::FailProtocol, false},
  };
  const std::string email = "again@example.org";
  addAccount(email);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setMode(c.mode);
    const size_t accepted = server_->connectionsAccepted();
    const size_t packets = server_->packets().size();
    start(AuthRequestType::SIGNIN_BACKGROUND, email);
    ASSERT_TRUE(server_->waitUntil(
        [&](const AuthServer& s) { return s.connectionsAccepted() == accepted + 1; }));
    if (c.advanceFirst) {
      ASSERT_TRUE(
          server_->waitUntil([&](const AuthServer& s) { return s.packets().size() > packets; }));
      advance(PacketBasedTcpConnection::kProgressTimeoutSeconds);
    } else {
      // Broken at once; the next attempt waits for the cooldown.
      ASSERT_TRUE(waitFor([&] { return !connection_->isSocketOpen(); }));
      EXPECT_NEAR(onLoop([&] { return context_->manualTimers().nextDeadlineIn(); }),
                  AuthConnection::kRetryCooldownSeconds, 1e-9);
      EXPECT_EQ(server_->connectionsAccepted(), accepted + 1);
      advance(AuthConnection::kRetryCooldownSeconds);
    }
    ASSERT_TRUE(server_->waitUntil(
        [&](const AuthServer& s) { return s.connectionsAccepted() == accepted + 2; }));
    const std::vector<AuthOutcome> got = onLoop([&] { return sink_.outcomes; });
    if (c.mode == AuthServerMode::FailProtocol) {
      ASSERT_GE(got.size(), 1u);
      EXPECT_EQ(got[0].kind, "background failed");
      EXPECT_EQ(got[0].code, 125);
    } else {
      EXPECT_TRUE(got.empty());
    }
    EXPECT_TRUE(onLoop([&] { return connection_->isRetrying() && connection_->isPending(); }));
    settle();
  }
}

// A ping that comes before the challenge is answered; its nonce names the
// server's nonce id like any first packet, and the sign-in goes on.
TEST_F(AuthConnectionTest, APingBeforeTheChallengeIsAnswered) {
  const std::string email = "ping@example.org";
  addAccount(email);
  server_->setMode(AuthServerMode::PingBeforeChallenge);
  start(AuthRequestType::SIGNIN, email);
  ASSERT_EQ(outcomeKind(), "succeeded");
  std::vector<uint32_t> types;
  for (const testserver::ClientPacket& packet : server_->packets()) types.push_back(packet.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{8105, 101, 8107}));
  EXPECT_EQ(server_->protocolErrors(), 0u);
}

// Without an answer for the host name, a resolution starts at most every
// 10 seconds, and nothing is reported meanwhile.
TEST_F(AuthConnectionTest, ResolutionsAreAtLeast10SecondsApart) {
  const std::string email = "resolve@example.org";
  addAccount(email);
  testnet::TestLookup& lookup = *onLoop([&] { return &context_->lookup(); });
  lookup.hold();
  start(AuthRequestType::SIGNIN, email);
  lookup.waitForCalls(1);
  advance(4.0);
  onLoop([&] { connection_->connect(); });
  EXPECT_EQ(
      log_.count(TRELLIS_LOG_VERBOSE, "Auth connection: Delaying DNS resolution for 6.000 seconds"),
      1u);

  // The look-up fails: the next one waits for the rest of the 10 seconds.
  lookup.setFailing(true);
  lookup.release();
  ASSERT_TRUE(waitFor([&] {
    return log_.count(TRELLIS_LOG_VERBOSE, "Delaying DNS resolution for 6.000 seconds") == 2;
  }));
  EXPECT_EQ(lookup.calls(), 1);
  lookup.setFailing(false);
  advance(6.0);
  lookup.waitForCalls(2);
  const std::vector<AuthOutcome> got = outcomes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "succeeded");
  EXPECT_EQ(server_->connectionsAccepted(), 1u);
}

// stop() ends every request: an open connection's loss handling reports a
// sign-in, and one still waiting for the server's address is dropped with
// the same report and never connects when the address comes.
TEST_F(AuthConnectionTest, StopEndsARequestWhereverItStands) {
  struct Case {
    const char* name;
    AuthRequestType type;
    bool connected;
    const char* kind;  // the one outcome, or none
  };
  const Case cases[] = {
      {"sign-in on an open connection", AuthRequestType::SIGNIN, true, "signin failed"},
      {"sign-in waiting for its address", AuthRequestType::SIGNIN, false, "signin failed"},
      {"sign-up waiting for its address", AuthRequestType::SIGNUP, false, "signup failed"},
      {"background waiting for its address", AuthRequestType::SIGNIN_BACKGROUND, false, nullptr},
  };
  server_->setMode(AuthServerMode::Silent);
  testnet::TestLookup* lookup = onLoop([&] { return &context_->lookup(); });
  const std::string host = settings::defaultAuthServerHost();
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t accepted = server_->connectionsAccepted();
    if (c.connected) {
      start(c.type, "stop@example.org");
      ASSERT_TRUE(waitFor([&] { return connection_->isEstablished(); }));
      // The server counts the connection when it accepts it, which may come
      // after the client saw its connect complete; the next case compares
      // against this count.
      ASSERT_TRUE(waitFor([&] { return server_->connectionsAccepted() == accepted + 1; }));
    } else {
      onLoop([&] { context_->resolver().clear(); });
      lookup->hold();
      const int calls = lookup->calls();
      start(c.type, "stop@example.org");
      lookup->waitForCalls(calls + 1);
    }
    onLoop([&] { connection_->stop(); });
    if (!c.connected) {
      // A second request for the same host is answered after the first.
      bool delivered = false;
      DnsResolutionCache::Request probe = [&](std::string, std::vector<InternetAddress>,
                                              DnsResolutionState) { delivered = true; };
      onLoop([&] {
        std::vector<InternetAddress> ignored;
        context_->resolver().resolve(host, ignored, &probe);
      });
      lookup->release();
      ASSERT_TRUE(waitFor([&] { return delivered; }));
      onLoop([&] { context_->resolver().forget(&probe); });
      EXPECT_EQ(server_->connectionsAccepted(), accepted);
    }
    const std::vector<AuthOutcome> got = onLoop([&] { return sink_.outcomes; });
    if (c.kind == nullptr) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].kind, c.kind);
      EXPECT_EQ(got[0].code, 126);
    }
    EXPECT_FALSE(onLoop([&] {
      return connection_->isPending() || connection_->isRetrying() || connection_->isActive();
    }));
    settle();
    ++number;
  }
}

}  // namespace
}  // namespace trellisnet
