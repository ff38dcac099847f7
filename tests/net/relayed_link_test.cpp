// Two managers with real control connections and real links, joined by the
// test relay server on 127.0.0.1: the relayed link's opening, handshake and
// welcome as the relay forwards them, in both orders of ticket and client
// list.
#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/auth/auth_connection.h"
#include "net/peer/peer_connection_manager.h"
#include "net/peer_harness.h"
#include "net/server_harness.h"
#include "relay_server/relay_server.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_dir.h"

namespace trellisnet {
namespace {

namespace proto = trellisproto::proto;

// One device: its context, an authentication connection that never runs
// (nothing wants a reconnect), the manager and what it reported.
struct Device {
  std::unique_ptr<testnet::PeerTestContext> context;
  testnet::RecordingSink sink;
  testnet::RecordingEvents events;
  std::unique_ptr<AuthConnection> auth;
  std::unique_ptr<PeerConnectionManager> manager;
};

// Runs the same test in both relay modes, with the devices sharing one loop thread, one relay and
// one account.
class RelayedLinkTest : public ::testing::TestWithParam<testserver::RelayServerMode> {
 protected:
  void SetUp() override {
    testserver::RelayServerOptions options;
    options.mode = GetParam();
    relay_ = std::make_unique<testserver::RelayServer>(options);
    std::string error;
    ASSERT_TRUE(relay_->start(error)) << error;
    // A fresh random account for each test. Both devices get their relay information for it, which
    // is what lets the relay bring them together.
    randombytes_buf(account_.data(), account_.size());
  }
  void TearDown() override {
    loop_.call([&] {
      // The manager refers to the authentication connection and both refer to the context, so they
      // go in that order, on the loop thread they were made on. The relay is stopped afterwards,
      // when nobody uses it.
      for (Device& d : devices_) {
        d.manager.reset();
        d.auth.reset();
        d.context.reset();
      }
      return 0;
    });
    relay_->stop();
  }

  Device& addDevice() {
    Device& d = devices_.emplace_back();
    loop_.call([&] {
      d.context = std::make_unique<testnet::PeerTestContext>(loop_.loop(), dir_ / "incoming");
      d.auth = std::make_unique<AuthConnection>(*d.context, d.sink, 1);
      d.manager = std::make_unique<PeerConnectionManager>(*d.context, d.events, *d.auth,
                                                          Endpoint{InternetAddress::loopback(), 0});
      // The relay information is issued directly by the test server's helper, so the control
      // connection starts without a sign-in.
      d.manager->controlChannel().connectWithRelayInfo(testserver::issueRelayInfo(
          account_, d.context->ownId.bytes, "127.0.0.1", relay_->port()));
      return 0;
    });
    return d;
  }
  bool waitFor(const std::function<bool()>& predicate) { return loop_.waitUntil(predicate); }

  LogCapture log_;
  TempDir dir_;
  LoopThread loop_;
  std::unique_ptr<testserver::RelayServer> relay_;
  testserver::Id16 account_{};
  // A deque keeps references valid when it grows at the end. The first device is still in use, by
  // the test and by its own manager, when the second one is added.
  std::deque<Device> devices_;  // stable references
};

TEST_P(RelayedLinkTest, TwoClientsOfTheRelayLinkThroughIt) {
  Device& a = addDevice();
  // The first device must be known to the relay before the second arrives, so the order in which
  // they join is fixed.
  ASSERT_TRUE(relay_->waitUntil(
      [&](const testserver::RelayServer& r) { return r.isConnected(a.context->ownId.bytes); }));
  Device& b = addDevice();
  ASSERT_TRUE(waitFor([&] { return a.events.count("new") == 1 && b.events.count("new") == 1; }));
  // Both devices report a new peer, yet the relay joined one pair of connections: they share a
  // single link.
  EXPECT_EQ(relay_->splicedLinks(), 1u);
  EXPECT_EQ(relay_->protocolErrors(), 0u);

  loop_.call([&] {
    for (Device* d : {&a, &b}) {
      const ClientId other = (d == &a ? b : a).context->ownId;
      PeerToPeerConnection* link = d->manager->establishedLink(other);
      EXPECT_NE(link, nullptr);
      // An ASSERT cannot be used in a lambda that returns a value, so a missing link is recorded
      // above and skipped here.
      if (link == nullptr) continue;
      EXPECT_TRUE(link->isRelayed());
      // Both contexts carry the same device name, so the same text is right on either side.
      EXPECT_EQ(link->description(), "Internet P2P Connection to Desk");
      EXPECT_TRUE(d->events.postedAs<proto::SyncLayerWelcomeMessage>(0).internet());
    }
    auto notify = std::make_unique<proto::NotifyUpdatedMetadataMessage>();
    notify->set_database_id("over the relay");
    a.manager->sendToPeer(OutgoingMessage(
        b.context->ownId, trellisproto::MSG_NOTIFY_UPDATED_METADATA, std::move(notify)));
    a.manager->sendUserActive();
    return 0;
  });
  ASSERT_TRUE(waitFor([&] { return b.events.count("post", 1001) == 1; }));
  // Index 0 is the welcome checked above, so the forwarded message is the second one posted.
  EXPECT_EQ(b.events.postedAs<proto::NotifyUpdatedMetadataMessage>(1).database_id(),
            "over the relay");
  ASSERT_TRUE(relay_->waitUntil([&](const testserver::RelayServer& r) {
    for (const auto& packet : r.packetsFrom(a.context->ownId.bytes)) {
      // The user-active message goes to the relay, not to the other device, so it is looked for
      // among the packets the relay received from the first one.
      if (testnet::payloadType(packet.payload) == 5007) return true;
    }
    return false;
  }));

  // Signing out: the relayed link closes and each side reports the other
  // gone once.
  loop_.call([&] {
    // Only the first device is stopped; the second has to learn of it from its link closing.
    a.manager->stop();
    return 0;
  });
  ASSERT_TRUE(waitFor([&] { return b.events.count("closed") == 1; }));
  // The second device's report was waited for, while the first one's own is expected to be there
  // by then, and once only.
  EXPECT_EQ(a.events.count("closed"), 1u);
  // One line, since just one of the two control connections was told to stay closed.
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Control connection: closed but told not to reconnect"),
            1u);
}

INSTANTIATE_TEST_SUITE_P(TicketOrder, RelayedLinkTest,
                         ::testing::Values(testserver::RelayServerMode::Normal,
                                           testserver::RelayServerMode::ClientsBeforeTicket),
                         [](const auto& info) {
                           // These names become part of the test names, where the framework
                           // accepts letters and digits.
                           return info.param == testserver::RelayServerMode::Normal
                                      ? std::string("TicketFirst")
                                      : std::string("ClientsFirst");
                         });

}  // namespace
}  // namespace trellisnet
