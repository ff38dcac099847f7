// The manager's tables and decisions, with links that start without sockets
// and a fake control channel. Everything runs on the test thread; the
// deletion closures the manager posts are never run, so closed links stay
// inspectable.
#include "net/peer/peer_connection_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/peer_harness.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_dir.h"

namespace trellisnet {
namespace {

using testnet::FakeControl;
using testnet::FakeLink;
using testnet::TestSocket;
namespace proto = trellisproto::proto;

ClientId idStartingWith(uint8_t first) {
  ClientId id = ClientId::random();
  id.bytes[0] = first;
  return id;
}

OutgoingMessage notifyFor(const ClientId& peer) {
  auto message = std::make_unique<proto::NotifyUpdatedMetadataMessage>();
  message->set_database_id("DB");
  return OutgoingMessage(peer, trellisproto::MSG_NOTIFY_UPDATED_METADATA, std::move(message));
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : context_(loop_, dir_ / "incoming") {
    context_.ownId = idStartingWith(0x80);
    makeManager();
  }
  // A new manager with a new fake control channel; links of the old one
  // are gone with it.
  void makeManager() {
    manager_.reset();
    links_.clear();
    manager_ = std::make_unique<PeerConnectionManager>(
        context_, events_,
        [this](PeerConnectionManager& manager) {
          auto control = std::make_unique<FakeControl>();
          control->manager = &manager;
          control->active = true;
          control_ = control.get();
          return control;
        },
        [this](PeerConnectionManager& manager) {
          auto link = std::make_unique<FakeLink>(context_, manager, events_);
          links_.push_back(link.get());
          return link;
        },
        Endpoint{InternetAddress::loopback(), 0});
  }
  ~ManagerTest() override { manager_.reset(); }

  PeerConnectionManager& m() { return *manager_; }
  FakeLink& lastLink() { return *links_.back(); }
  static FakeLink& fake(PeerToPeerConnection* link) { return dynamic_cast<FakeLink&>(*link); }

  FakeLink& discover(const ClientId& peer) {
    const size_t before = links_.size();
    m().onPeerDiscovered(InternetAddress::fromString("10.0.0.2"), PeerConnectionManager::kPeerPort,
                         peer);
    EXPECT_EQ(links_.size(), before + 1);
    return lastLink();
  }
  FakeLink& accept() {
    m().onConnectionAccepted(Socket(), Endpoint{InternetAddress::fromString("10.0.0.2"), 40000});
    return lastLink();
  }
  FakeLink& relayed(const ClientId& peer) {
    m().onClientConnected(peer);
    return lastLink();
  }
  // An established relayed link of an announced peer.
  FakeLink& establishedRelayed(const ClientId& peer) {
    FakeLink& link = relayed(peer);
    EXPECT_TRUE(testnet::welcome(link, peer, "Far"));
    EXPECT_EQ(m().establishedLink(peer), &link);
    return link;
  }
  // Parks the peer's established relayed link.
  FakeLink& parked(const ClientId& peer) {
    FakeLink& link = establishedRelayed(peer);
    link.dormancyCandidate = true;
    link.close(false);
    EXPECT_EQ(m().dormantLink(peer), &link);
    return link;
  }
  void advance(double seconds) { context_.manualTimers().advance(seconds); }

  LogCapture log_;
  TempDir dir_;
  NetEventLoop loop_;
  testnet::PeerTestContext context_;
  testnet::RecordingEvents events_;
  FakeControl* control_ = nullptr;
  std::vector<FakeLink*> links_;
  std::unique_ptr<PeerConnectionManager> manager_;
  ClientId peer_ = idStartingWith(0x40);
};

TEST_F(ManagerTest, ShouldConnectFollowsTheTables) {
  const ClientId pendingLocal = ClientId::random(), establishedLocal = ClientId::random(),
                 relayedPeer = ClientId::random(), pendingRelayed = ClientId::random(),
                 nobody = ClientId::random();
  discover(pendingLocal);
  ASSERT_TRUE(testnet::welcome(discover(establishedLocal), establishedLocal));
  establishedRelayed(relayedPeer);
  relayed(pendingRelayed);

  struct Case {
    ClientId peer;
    bool local;
    bool relayed;
  };
  const std::vector<Case> cases = {{context_.ownId, false, false},   {pendingLocal, false, true},
                                   {establishedLocal, false, false}, {relayedPeer, true, false},
                                   {pendingRelayed, true, false},    {nobody, true, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(m().shouldConnect(c.peer, ConnectionType::LOCAL), c.local) << c.peer.toHexString();
    EXPECT_EQ(m().shouldConnect(c.peer, ConnectionType::RELAYED), c.relayed)
        << c.peer.toHexString();
  }
  EXPECT_THROW(m().shouldConnect(nobody, static_cast<ConnectionType>(2)), std::logic_error);
}

TEST_F(ManagerTest, ADiscoveredPeerGetsOneLocalLink) {
  FakeLink& link = discover(peer_);
  EXPECT_EQ(link.localConnects, 1);
  EXPECT_TRUE(link.isClientSide());
  EXPECT_EQ(m().pendingLocalLink(peer_), &link);
  m().onPeerDiscovered(InternetAddress::fromString("10.0.0.2"), 30001, peer_);
  m().onPeerDiscovered(InternetAddress::fromString("10.0.0.3"), 30001, context_.ownId);
  EXPECT_EQ(links_.size(), 1u);
}

TEST_F(ManagerTest, AWelcomeAnnouncesThePeerOnceWithItsFlags) {
  context_.onMobileInternet = true;
  FakeLink& link = discover(peer_);
  ASSERT_TRUE(testnet::welcome(link, peer_, "Laptop"));
  EXPECT_EQ(m().establishedLink(peer_), &link);
  EXPECT_EQ(events_.sequence(), (std::vector<std::string>{"new", "post:1000"}));
  EXPECT_EQ(events_.newInfo[0], "Laptop|Linux");
  EXPECT_EQ(link.peerName(), "Laptop");
  EXPECT_TRUE(link.localMobile());
  EXPECT_FALSE(link.mobile());
  EXPECT_TRUE(events_.postedAs<proto::SyncLayerWelcomeMessage>(0).local_mobile());
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Connection fully established to Laptop Linux (local)"),
            1u);

  // The host is not asked when the peer's answer settles it.
  const int asked = context_.mobileQuestions;
  const ClientId other = ClientId::random();
  ASSERT_TRUE(testnet::welcome(relayed(other), other, "Phone", true));
  EXPECT_EQ(context_.mobileQuestions, asked);
  EXPECT_TRUE(m().establishedLink(other)->mobile());
}

// Two devices that discover each other at once: each holds a link it opened
// and one it accepted, and both must keep the same one whatever the order
// of the welcomes.
TEST_F(ManagerTest, SimultaneousLinksKeepTheOneConnectedFromTheSmallerId) {
  struct Case {
    uint8_t peerFirstByte;  // own id starts with 0x80
    bool openedWelcomeFirst;
  };
  for (const Case c : {Case{0x40, true}, Case{0x40, false}, Case{0xC0, true}, Case{0xC0, false}}) {
    SCOPED_TRACE(testing::Message() << int(c.peerFirstByte) << " " << c.openedWelcomeFirst);
    events_.clear();
    const ClientId peer = idStartingWith(c.peerFirstByte);
    FakeLink& opened = discover(peer);
    FakeLink& accepted = accept();
    opened.enterEstablishedForTesting(peer, false);
    accepted.enterEstablishedForTesting(peer, false);
    FakeLink& first = c.openedWelcomeFirst ? opened : accepted;
    FakeLink& second = c.openedWelcomeFirst ? accepted : opened;
    ASSERT_TRUE(testnet::feed(first, testnet::welcomePayload("Twin")));
    // A winner that was first closes a pending rival at once; the rival's
    // welcome then never comes.
    if (second.isActive()) {
      ASSERT_TRUE(testnet::feed(second, testnet::welcomePayload("Twin")));
    }

    // The peer's id is the smaller one: its connect, the accepted link, wins.
    FakeLink& keeper = c.peerFirstByte < 0x80 ? accepted : opened;
    FakeLink& loser = c.peerFirstByte < 0x80 ? opened : accepted;
    EXPECT_EQ(m().establishedLink(peer), &keeper);
    EXPECT_EQ(loser.state(), PeerLinkState::AWAITING_HANDSHAKE_INIT);
    EXPECT_FALSE(loser.isActive());
    EXPECT_EQ(keeper.state(), PeerLinkState::ESTABLISHED);
    EXPECT_EQ(events_.sequence(), (std::vector<std::string>{"new", "post:1000"}));
    EXPECT_EQ(m().pendingLocalLink(peer), nullptr);
    EXPECT_FALSE(m().isAccepted(&loser));
  }
}

TEST_F(ManagerTest, ATwinInItsHandshakeOnALiveConnectionIsKeptByTheSameRule) {
  // The other end may be past the handshake on the twin already and keep
  // it (it sent its Init there); both ends must then keep the same link,
  // the one the smaller id connected, or both links go.
  for (const uint8_t peerFirstByte : {uint8_t{0x40}, uint8_t{0xC0}}) {
    SCOPED_TRACE(int(peerFirstByte));
    events_.clear();
    const ClientId peer = idStartingWith(peerFirstByte);
    FakeLink& opened = discover(peer);
    opened.initArrived(peer);
    FakeLink& accepted = accept();
    ASSERT_TRUE(testnet::welcome(accepted, peer));
    if (peerFirstByte < 0x80) {
      // The peer connected the accepted link: it wins, the twin goes.
      EXPECT_EQ(m().establishedLink(peer), &accepted);
      EXPECT_FALSE(opened.isActive());
      EXPECT_EQ(m().pendingLocalLink(peer), nullptr);
    } else {
      // This device connected the twin: the welcomed link goes unannounced
      // and the twin's own welcome makes it the peer's link.
      EXPECT_EQ(m().establishedLink(peer), nullptr);
      EXPECT_FALSE(accepted.isActive());
      EXPECT_TRUE(events_.sequence().empty());
      opened.enterEstablishedForTesting(peer, false);
      ASSERT_TRUE(testnet::feed(opened, testnet::welcomePayload("Twin")));
      EXPECT_EQ(m().establishedLink(peer), &opened);
    }
    EXPECT_EQ(events_.sequence(), (std::vector<std::string>{"new", "post:1000"}));
  }
}

TEST_F(ManagerTest, TheFirstWelcomeWinsOverALinkStillInItsHandshake) {
  FakeLink& opened = discover(peer_);
  // Connected, but nobody answered with an Init: it may lead to an address
  // a replayed announcement gave, and does not count as a twin.
  opened.tcpConnected = true;
  FakeLink& accepted = accept();
  ASSERT_TRUE(testnet::welcome(accepted, peer_));
  EXPECT_EQ(m().establishedLink(peer_), &accepted);
  EXPECT_FALSE(opened.isActive());
  EXPECT_EQ(m().pendingLocalLink(peer_), nullptr);
  EXPECT_EQ(events_.sequence(), (std::vector<std::string>{"new", "post:1000"}));
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "New connection replaces stale pending connection"),
            1u);
}

// An announcement captured and replayed from another address must not keep
// the peer's real address out: each address of the peer gets its own
// pending local link, at most 4; the first through its handshake wins and
// the others close before they are welcomed, reported to nobody.
TEST_F(ManagerTest, AnnouncementsFromSeveralAddressesOpenALinkEach) {
  const auto announce = [&](const char* address) {
    m().onPeerDiscovered(InternetAddress::fromString(address), 30001, peer_);
  };
  announce("10.0.0.66");  // the replay came first
  announce("10.0.0.2");
  announce("10.0.0.66");
  announce("10.0.0.2");
  ASSERT_EQ(links_.size(), 2u);
  EXPECT_EQ(m().pendingLocalLinks(peer_).size(), 2u);
  FakeLink& replayed = *links_[0];
  FakeLink& real = *links_[1];
  EXPECT_EQ(real.remoteAddress(), InternetAddress::fromString("10.0.0.2"));

  // Two more addresses fill the four; a fifth closes the oldest one still
  // waiting for an Init (the first got one).
  replayed.initArrived(peer_);
  announce("10.0.0.67");
  announce("10.0.0.68");
  announce("10.0.0.69");
  EXPECT_EQ(m().pendingLocalLinks(peer_).size(), 4u);
  EXPECT_TRUE(replayed.isActive());
  EXPECT_FALSE(real.isActive());
  announce("10.0.0.2");  // its address is free again
  ASSERT_EQ(m().pendingLocalLinks(peer_).size(), 4u);
  FakeLink& again = lastLink();
  EXPECT_EQ(again.remoteAddress(), InternetAddress::fromString("10.0.0.2"));

  // The real peer answers on the new link first: the others go at once.
  again.initArrived(peer_);
  m().onHandshakeCompleted(again);
  EXPECT_EQ(m().pendingLocalLinks(peer_), std::vector<PeerToPeerConnection*>{&again});
  EXPECT_FALSE(replayed.isActive());
  EXPECT_TRUE(events_.events.empty());
  again.enterEstablishedForTesting(peer_, false);
  ASSERT_TRUE(testnet::feed(again, testnet::welcomePayload("Near")));
  EXPECT_EQ(m().establishedLink(peer_), &again);
  EXPECT_EQ(events_.sequence(), (std::vector<std::string>{"new", "post:1000"}));
  // With its local link up, announcements open nothing.
  const size_t made = links_.size();
  announce("10.0.0.70");
  EXPECT_EQ(links_.size(), made);
  EXPECT_EQ(m().checkTables(), "");
}

TEST_F(ManagerTest, ALaterLocalLinkReplacesAnOldOneAndTheRelayedOne) {
  // A local link established long ago is stale when the peer connects anew.
  FakeLink& old = discover(peer_);
  ASSERT_TRUE(testnet::welcome(old, peer_));
  advance(PeerConnectionManager::kSimultaneousConnectSeconds + 1);
  events_.clear();
  FakeLink& fresh = accept();
  ASSERT_TRUE(testnet::welcome(fresh, peer_));
  EXPECT_EQ(m().establishedLink(peer_), &fresh);
  EXPECT_FALSE(old.isActive());
  EXPECT_EQ(events_.sequence(),
            (std::vector<std::string>{"post:3000", "closed", "new", "post:1000"}));
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "New connection replaces stale existing connection"),
            1u);

  // A peer reached through the relay gets a LAN link that replaces it:
  // goodbye first, then the new welcome.
  const ClientId far = ClientId::random();
  FakeLink& relayedLink = establishedRelayed(far);
  EXPECT_TRUE(m().shouldConnect(far, ConnectionType::LOCAL));
  events_.clear();
  ASSERT_TRUE(testnet::welcome(discover(far), far));
  EXPECT_EQ(events_.sequence(),
            (std::vector<std::string>{"post:3000", "closed", "new", "post:1000"}));
  EXPECT_FALSE(relayedLink.isActive());
  EXPECT_FALSE(m().establishedLink(far)->isRelayed());
}

TEST_F(ManagerTest, AWelcomeOnALinkInNoWaitingTableFails) {
  FakeLink& link = discover(peer_);
  ASSERT_TRUE(testnet::welcome(link, peer_));
  bool announce = true;
  EXPECT_FALSE(m().onConnectionEstablished(link, "Again", "Linux", false, false, announce));
  EXPECT_FALSE(announce);
  EXPECT_EQ(m().establishedLink(peer_), &link);
  EXPECT_EQ(log_.errors("Connection not found in pending conns"), 1u);
}

TEST_F(ManagerTest, ARelayedWelcomeWhileThePeerHasItsLinkAnnouncesNothing) {
  FakeLink& relayedLink = relayed(peer_);
  FakeLink& local = accept();
  local.enterEstablishedForTesting(peer_, false);
  // The relayed link reaches ESTABLISHED while the local one is welcomed.
  relayedLink.enterEstablishedForTesting(peer_, false);
  ASSERT_TRUE(testnet::feed(local, testnet::welcomePayload("Near")));
  EXPECT_EQ(m().establishedLink(peer_), &local);
  // The local welcome replaced the pending relayed link; a relayed link
  // whose welcome comes after is not needed.
  EXPECT_FALSE(relayedLink.isActive());
  events_.clear();
  m().connectRelayedTo(peer_);
  FakeLink& another = lastLink();
  ASSERT_TRUE(testnet::welcome(another, peer_, "Near"));
  EXPECT_TRUE(events_.events.empty());
  EXPECT_FALSE(another.isActive());
  EXPECT_EQ(m().establishedLink(peer_), &local);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Established relay connection not needed"), 1u);
}

TEST_F(ManagerTest, AnIdleRelayedLinkIsParkedAndReopenedByASend) {
  FakeLink& link = parked(peer_);
  events_.clear();
  EXPECT_EQ(m().establishedLink(peer_), nullptr);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Inactive relayed connection becomes dormant"), 1u);

  m().sendToPeer(notifyFor(peer_));
  EXPECT_EQ(m().pendingRelayedLink(peer_), &link);
  EXPECT_EQ(link.relayedConnects, 2);
  EXPECT_TRUE(link.reactivating());
  EXPECT_EQ(link.heldBackCount(), 1u);

  ASSERT_TRUE(testnet::welcome(link, peer_, "Far"));
  EXPECT_TRUE(events_.events.empty());
  EXPECT_FALSE(link.reactivating());
  EXPECT_EQ(m().establishedLink(peer_), &link);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Dormant conn -> active: Far"), 1u);
}

TEST_F(ManagerTest, ABusyRelayedLinkIsReportedGoneAndReopenedOnTheSameObject) {
  FakeLink& link = establishedRelayed(peer_);
  events_.clear();
  link.close(false);
  EXPECT_EQ(events_.sequence(), (std::vector<std::string>{"post:3000", "closed"}));
  EXPECT_EQ(m().pendingRelayedLink(peer_), &link);
  EXPECT_EQ(link.relayedConnects, 2);
  EXPECT_FALSE(link.reactivating());
}

// The files the sync engine registered for a peer are dropped with its
// goodbye, when its requests can no longer be answered; a parked link, which
// reports nothing, keeps them.
TEST_F(ManagerTest, ThePeersRegisteredFilesGoWithItsGoodbye) {
  const ClientId other = ClientId::random();
  context_.expectFile(peer_, "F", 10);
  context_.expectFile(other, "G", 10);
  FakeLink& link = establishedRelayed(peer_);
  parked(other);
  EXPECT_EQ(context_.expectedFiles(), 2u);
  link.close(false);
  EXPECT_EQ(context_.expectedFiles(), 1u);
  EXPECT_FALSE(context_.takeExpectedFile(peer_, "F"));
  EXPECT_TRUE(context_.takeExpectedFile(other, "G"));
}

// The sync engine may still register a file and request it from records
// queued before a peer's goodbye. Such a request reaches no link, and its
// registration goes with it: the next link's stream of the file is taken
// against the registration made for it, not against an old one with
// another size. A request held back on a link that goes unsent takes its
// registration along as well.
TEST_F(ManagerTest, ARegistrationGoesWithARequestThatReachesNoLink) {
  auto request = [&](const std::string& file) {
    auto message = std::make_unique<proto::RequestFileTransferMessage>();
    message->set_file_id(file);
    message->set_mtime(1);
    return OutgoingMessage(peer_, trellisproto::MSG_REQUEST_FILE_TRANSFER, std::move(message));
  };
  control_->ready = false;  // no relayed link reopens the peer at once
  FakeLink& link = discover(peer_);
  ASSERT_TRUE(testnet::welcome(link, peer_));
  link.close(false);  // its goodbye is queued behind what the engine handles
  context_.expectFile(peer_, "F", 10);
  m().sendToPeer(request("F"));
  EXPECT_EQ(log_.errors("Connection not found - can not send packet"), 1u);
  EXPECT_EQ(context_.expectedFiles(), 0u);

  FakeLink& next = discover(peer_);
  ASSERT_TRUE(testnet::welcome(next, peer_));
  context_.expectFile(peer_, "F", 20);
  m().sendToPeer(request("F"));
  EXPECT_EQ(context_.takeExpectedFile(peer_, "F"), std::optional<int64_t>(20));

  // Held back on a relayed link that closes before its welcome and goes.
  const ClientId far = ClientId::random();
  control_->ready = true;
  FakeLink& pending = relayed(far);
  context_.expectFile(far, "G", 5);
  context_.expectFile(far, "H", 5);
  auto toFar = request("G");
  toFar.peer = far;
  m().sendToPeer(std::move(toFar));
  EXPECT_EQ(pending.heldBackCount(), 1u);
  m().onClientDisconnected(far);
  EXPECT_EQ(context_.expectedFiles(), 2u);  // the link waits for its deletion
  manager_.reset();
  EXPECT_EQ(context_.expectedFiles(), 1u);
  EXPECT_EQ(context_.takeExpectedFile(far, "H"), std::optional<int64_t>(5));
}

TEST_F(ManagerTest, ALocalLinkFallsBackToARelayedOneOnTheSameObject) {
  FakeLink& local = discover(peer_);
  ASSERT_TRUE(testnet::welcome(local, peer_));
  m().onClientConnected(peer_);  // reached already: no relayed link
  EXPECT_EQ(m().pendingRelayedLink(peer_), nullptr);
  events_.clear();
  local.close(false);
  EXPECT_EQ(events_.sequence(), (std::vector<std::string>{"post:3000", "closed"}));
  EXPECT_EQ(m().pendingRelayedLink(peer_), &local);
  EXPECT_TRUE(local.isRelayed());
  EXPECT_EQ(local.relayedConnects, 1);

  // A local connect that fails before its welcome: the same, unreported.
  const ClientId other = ClientId::random();
  control_->ready = false;
  m().onClientConnected(other);  // waits for a ticket
  control_->ready = true;
  FakeLink& failing = discover(other);
  events_.clear();
  failing.close(false);
  EXPECT_TRUE(events_.events.empty());
  EXPECT_EQ(m().pendingRelayedLink(other), &failing);
  EXPECT_EQ(
      log_.count(TRELLIS_LOG_VERBOSE, "Establishing relayed connection after some connection died"),
      2u);
}

// A parked link stands for a peer that is still reported connected: when it
// is reopened and then lost, closed, replaced or given up before its welcome,
// the peer is reported gone exactly once.
TEST_F(ManagerTest, AReactivatedLinkReportsItsPeerGoneOnceWhenItIsNotReopened) {
  enum class Ending { ServerForgetsPeer, ControlDrops, LocalLinkReplacesIt, Stop };
  for (Ending ending : {Ending::ServerForgetsPeer, Ending::ControlDrops,
                        Ending::LocalLinkReplacesIt, Ending::Stop}) {
    SCOPED_TRACE(static_cast<int>(ending));
    const ClientId peer = ClientId::random();
    FakeLink& link = parked(peer);
    m().reconnectDormant(peer);
    ASSERT_TRUE(link.reactivating());
    // A failed reopen while the server still lists the peer: reopened again,
    // the flag kept, nobody told.
    events_.clear();
    link.close(false);
    EXPECT_TRUE(events_.events.empty());
    EXPECT_EQ(m().pendingRelayedLink(peer), &link);
    EXPECT_TRUE(link.reactivating());

    switch (ending) {
      case Ending::ServerForgetsPeer:
        m().onClientDisconnected(peer);
        break;
      case Ending::ControlDrops:
        m().closeAll();
        break;
      case Ending::LocalLinkReplacesIt:
        ASSERT_TRUE(testnet::welcome(discover(peer), peer));
        break;
      case Ending::Stop:
        m().stop();
        break;
    }
    EXPECT_EQ(events_.count("post", 3000, peer), 1u);
    EXPECT_EQ(events_.count("closed", -1, peer), 1u);
    EXPECT_FALSE(link.reactivating());
    EXPECT_FALSE(link.isActive());
    control_->active = true;
  }
}

TEST_F(ManagerTest, ThePeerLeavingTheServerGivesUpItsParkedLink) {
  parked(peer_);
  const size_t live = m().linkCount();
  events_.clear();
  m().onClientDisconnected(peer_);
  EXPECT_EQ(events_.sequence(), (std::vector<std::string>{"post:3000", "closed"}));
  EXPECT_EQ(m().linkCount(), live - 1);
  EXPECT_EQ(m().dormantLink(peer_), nullptr);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE,
                       "Notifying net service of disconnected relayed client Far (relayed)"),
            1u);
}

TEST_F(ManagerTest, AControlDropGivesUpParkedAndPendingRelayedLinksOnly) {
  const ClientId parkedPeer = ClientId::random(), pendingPeer = ClientId::random();
  parked(parkedPeer);
  FakeLink& pending = relayed(pendingPeer);
  FakeLink& established = establishedRelayed(peer_);
  events_.clear();
  m().closeAll();
  EXPECT_EQ(events_.sequence(), (std::vector<std::string>{"post:3000", "closed"}));
  EXPECT_FALSE(pending.isActive());
  EXPECT_EQ(m().pendingRelayedLink(pendingPeer), nullptr);
  EXPECT_EQ(m().establishedLink(peer_), &established);
  EXPECT_FALSE(m().isServerAnnounced(peer_));
}

// Every order of what the relay server says about a peer (listed by a 5002
// or 5003, which reach the manager alike; unlisted by a 5005; asked for by
// a 5006), a control drop, the relayed link's welcome, its failure, its
// parking when idle, its death when busy and a send that reopens a parked
// link: the host and the sync engine hear of the peer as often as it goes,
// never of its going while a link to it is up, and every live link stands
// in exactly one table.
TEST_F(ManagerTest, EveryOrderOfRelayEventsKeepsOneReportPerLinkAndOneTablePerLink) {
  enum Step { Listed, Unlisted, RelayRequest, ControlDrop, Welcome, Fail, Park, Die, Send, kSteps };
  const char* const names[] = {"listed", "unlisted", "5006", "control drop", "welcome",
                               "fail",   "park",     "die",  "send"};
  auto run = [&](Step step) {
    switch (step) {
      case Listed:
        m().onClientConnected(peer_);
        break;
      case Unlisted:
        m().onClientDisconnected(peer_);
        break;
      case RelayRequest:
        m().onRelayedConnectionRequest(peer_);
        break;
      case ControlDrop:
        m().closeAll();
        break;
      case Welcome:
        if (PeerToPeerConnection* link = m().pendingRelayedLink(peer_)) {
          testnet::welcome(*link, peer_, "Far");
        }
        break;
      case Fail:
        if (PeerToPeerConnection* link = m().pendingRelayedLink(peer_)) link->close(false);
        break;
      case Park:
      case Die:
        if (PeerToPeerConnection* link = m().establishedLink(peer_)) {
          fake(link).dormancyCandidate = step == Park;
          link->close(false);
        }
        break;
      case Send:
        m().sendToPeer(notifyFor(peer_));
        break;
      case kSteps:
        break;
    }
  };
  constexpr int kLength = 5;
  int sequences = 1;
  for (int i = 0; i < kLength; ++i) sequences *= kSteps;
  int failures = 0;
  for (int code = 0; code < sequences && failures < 3; ++code) {
    makeManager();
    events_.clear();
    std::string trace;
    for (int i = 0, rest = code; i < kLength; ++i, rest /= kSteps) {
      const Step step = static_cast<Step>(rest % kSteps);
      run(step);
      trace += std::string(i == 0 ? "" : ", ") + names[step];
      const int up =
          static_cast<int>(events_.count("new")) - static_cast<int>(events_.count("closed"));
      const int syncUp = static_cast<int>(events_.count("post", 1000)) -
                         static_cast<int>(events_.count("post", 3000));
      const PeerToPeerConnection* pending = m().pendingRelayedLink(peer_);
      const bool represented = m().establishedLink(peer_) != nullptr ||
                               m().dormantLink(peer_) != nullptr ||
                               (pending != nullptr && pending->reactivating());
      std::string wrong = m().checkTables();
      if (up < 0 || up > 1) wrong = "reported " + std::to_string(up) + " times more up than gone";
      if (syncUp != up) wrong = "the sync engine and the host disagree";
      if (m().establishedLink(peer_) != nullptr && up != 1) wrong = "a link is up, reported gone";
      if ((up == 1) != represented) wrong = "reported up without a link that stands for it";
      if (!wrong.empty()) {
        ADD_FAILURE() << trace << ": " << wrong;
        ++failures;
        break;
      }
    }
  }
}

TEST_F(ManagerTest, MessagesGoToTheEstablishedOrAPendingRelayedLinkOnly) {
  FakeLink& local = discover(peer_);
  m().sendToPeer(notifyFor(peer_));
  EXPECT_EQ(log_.errors("Connection not found - can not send packet"), 1u);
  EXPECT_TRUE(local.sentTypes.empty());

  const ClientId far = ClientId::random();
  FakeLink& pending = relayed(far);
  m().sendToPeer(notifyFor(far));
  EXPECT_EQ(pending.heldBackCount(), 1u);
  ASSERT_TRUE(testnet::welcome(local, peer_));
  m().sendToPeer(notifyFor(peer_));
  EXPECT_EQ(local.sentTypes, std::vector<int32_t>{1001});
}

TEST_F(ManagerTest, UserActivityGoesToTheControlConnectionOnlyWithATicket) {
  control_->ready = false;
  m().sendUserActive();
  EXPECT_EQ(control_->pings, 0);
  EXPECT_TRUE(control_->sentTypes.empty());
  control_->ready = true;
  m().sendUserActive();
  EXPECT_EQ(control_->pings, 1);
  EXPECT_EQ(control_->sentTypes, std::vector<int32_t>{5007});
}

// A 5002 can come before the 5001: relayed links wait for the ticket.
TEST_F(ManagerTest, RelayedLinksWaitForTheTicket) {
  control_->ready = false;
  const ClientId leaving = ClientId::random(), asking = ClientId::random();
  m().onClientConnected(peer_);
  m().onClientConnected(leaving);
  m().onRelayedConnectionRequest(asking);
  EXPECT_TRUE(links_.empty());
  EXPECT_TRUE(m().isWaitingForTicket(peer_));
  m().onClientDisconnected(leaving);
  EXPECT_FALSE(m().isWaitingForTicket(leaving));

  control_->ready = true;
  m().onRelayTicket();
  ASSERT_EQ(links_.size(), 2u);
  EXPECT_NE(m().pendingRelayedLink(peer_), nullptr);
  EXPECT_NE(m().pendingRelayedLink(asking), nullptr);
  EXPECT_EQ(m().pendingRelayedLink(leaving), nullptr);
  m().onRelayTicket();
  EXPECT_EQ(links_.size(), 2u);

  // closeAll and stop forget the waiting peers.
  control_->ready = false;
  const ClientId late = ClientId::random();
  m().onClientConnected(late);
  m().closeAll();
  control_->ready = true;
  m().onRelayTicket();
  EXPECT_EQ(m().pendingRelayedLink(late), nullptr);
  control_->ready = false;
  m().onClientConnected(late);
  m().stop();
  EXPECT_FALSE(m().isWaitingForTicket(late));
}

TEST_F(ManagerTest, ARelayedConnectionRequestOpensOrPingsAsNeeded) {
  m().onRelayedConnectionRequest(peer_);
  FakeLink& link = lastLink();
  EXPECT_EQ(m().pendingRelayedLink(peer_), &link);
  m().onRelayedConnectionRequest(peer_);
  EXPECT_EQ(links_.size(), 1u);
  ASSERT_TRUE(testnet::welcome(link, peer_));
  m().onRelayedConnectionRequest(peer_);
  EXPECT_EQ(links_.size(), 1u);
  EXPECT_EQ(
      log_.count(TRELLIS_LOG_VERBOSE, "Relayed conn notification received but pending conn exists"),
      1u);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE,
                       "Relayed conn notification received but active conn exists -> pinging"),
            1u);
  const ClientId sleeper = ClientId::random();
  FakeLink& dormant = parked(sleeper);
  m().onRelayedConnectionRequest(sleeper);
  EXPECT_EQ(m().pendingRelayedLink(sleeper), &dormant);
  EXPECT_TRUE(dormant.reactivating());
}

TEST_F(ManagerTest, StopReportsEveryEstablishedPeerOnceAndEmptiesTheTables) {
  const ClientId parkedPeer = ClientId::random(), relayedPeer = ClientId::random(),
                 localPeer = ClientId::random();
  parked(parkedPeer);
  establishedRelayed(relayedPeer);
  ASSERT_TRUE(testnet::welcome(discover(localPeer), localPeer));
  discover(ClientId::random());
  accept();
  relayed(ClientId::random());
  events_.clear();
  m().stop();
  EXPECT_EQ(m().linkCount(), 0u);
  EXPECT_EQ(control_->stops, 1);
  EXPECT_EQ(events_.count("post", 3000), 3u);
  EXPECT_EQ(events_.count("closed"), 3u);
  for (const ClientId& peer : {parkedPeer, relayedPeer, localPeer}) {
    EXPECT_EQ(events_.count("closed", -1, peer), 1u);
    EXPECT_EQ(events_.count("post", 3000, peer), 1u);
  }
  m().stop();
  EXPECT_EQ(events_.count("closed"), 3u);
}

// What one host without the key can hold of the listener: 8 links from one
// address, 64 from all; beyond that the oldest link still waiting for the
// peer's Init makes room, and a link past its Init is never closed for it.
// Links this device opened do not count.
TEST_F(ManagerTest, AcceptedLinksAreBoundedPerAddressAndInAll) {
  const auto from = [](int host) {
    return Endpoint{InternetAddress::fromString("10.0.1." + std::to_string(host)), 40000};
  };
  for (int i = 0; i < 3; ++i) discover(ClientId::random());
  for (int i = 0; i < 10; ++i) m().onConnectionAccepted(Socket(), from(1));
  EXPECT_EQ(m().acceptedCount(), 8u);
  EXPECT_EQ(links_.size(), 3u + 8u);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Too many pending connections from 10.0.1.1 -> closed"),
            2u);

  for (int host = 2; host <= 8; ++host) {
    for (int i = 0; i < 8; ++i) m().onConnectionAccepted(Socket(), from(host));
  }
  EXPECT_EQ(m().acceptedCount(), 64u);
  // The first accepted link got its peer's Init: the second one goes.
  FakeLink& first = *links_[3];
  FakeLink& second = *links_[4];
  first.initArrived(ClientId::random());
  m().onConnectionAccepted(Socket(), from(9));
  EXPECT_EQ(m().acceptedCount(), 64u);
  EXPECT_TRUE(m().isAccepted(&first));
  EXPECT_FALSE(m().isAccepted(&second));
  EXPECT_FALSE(second.isActive());
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Too many pending connections -> oldest one closed"),
            1u);
  EXPECT_EQ(m().checkTables(), "");

  // Every pending link past its Init: a new one is refused.
  for (FakeLink* link : links_) {
    if (m().isAccepted(link)) link->initArrived(ClientId::random());
  }
  const size_t made = links_.size();
  m().onConnectionAccepted(Socket(), from(10));
  EXPECT_EQ(links_.size(), made);
  EXPECT_EQ(m().acceptedCount(), 64u);
  EXPECT_TRUE(events_.events.empty());
}

// The server chooses the lists: at most 256 relayed links are being opened
// at once, and the peers beyond wait in arrival order; a welcome or a close
// lets the next one in, and a failed link's reconnect joins the back.
TEST_F(ManagerTest, PendingRelayedLinksAreBoundedAndTheRestWaitInOrder) {
  std::vector<ClientId> peers;
  for (int i = 0; i < 300; ++i) peers.push_back(ClientId::random());
  for (const ClientId& peer : peers) m().onClientConnected(peer);
  EXPECT_EQ(links_.size(), PeerConnectionManager::kMaxPendingRelayed);
  EXPECT_EQ(m().relayedLinksWaitingForRoom(), 300u - 256u);
  EXPECT_NE(m().pendingRelayedLink(peers[255]), nullptr);
  EXPECT_TRUE(m().isWaitingForRoom(peers[256]));
  // A relay request for a waiting peer keeps its place.
  m().onRelayedConnectionRequest(peers[299]);
  EXPECT_EQ(m().relayedLinksWaitingForRoom(), 44u);

  // A welcome frees a slot: the first in line gets it.
  ASSERT_TRUE(testnet::welcome(*links_[0], peers[0]));
  EXPECT_NE(m().pendingRelayedLink(peers[256]), nullptr);
  EXPECT_EQ(m().relayedLinksWaitingForRoom(), 43u);

  // A failed link's reconnect goes behind those waiting; its slot goes to
  // the next in line.
  links_[1]->close(false);
  EXPECT_EQ(m().pendingRelayedLink(peers[1]), nullptr);
  EXPECT_NE(m().pendingRelayedLink(peers[257]), nullptr);
  EXPECT_TRUE(m().isWaitingForRoom(peers[1]));
  EXPECT_EQ(m().relayedLinksWaitingForRoom(), 43u);

  // A peer the server reports gone leaves the line; a control drop empties it.
  m().onClientDisconnected(peers[258]);
  EXPECT_FALSE(m().isWaitingForRoom(peers[258]));
  EXPECT_EQ(m().checkTables(), "");
  m().closeAll();
  EXPECT_EQ(m().relayedLinksWaitingForRoom(), 0u);
  EXPECT_EQ(m().checkTables(), "");
}

// The peer's strings reach the host's newConnection as the peer sent them;
// in log lines their control characters are escaped.
TEST_F(ManagerTest, APeersNameForgesNoLogLine) {
  const std::string name = "Desk\nfinished F00D";
  ASSERT_TRUE(testnet::welcome(discover(peer_), peer_, name));
  ASSERT_EQ(events_.newInfo.size(), 1u);
  EXPECT_EQ(events_.newInfo[0], name + "|Linux");
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
  }
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE,
                       "Connection fully established to Desk\\x0Afinished F00D Linux (local)"),
            1u);
}

// A peer whose message can only travel past the parser's limit (a 1100 for
// every Pending file, say) sends it again on each new link. Every such link
// is still torn down, with one line giving the reason: an error on the
// peer's first link, a verbose line on the later ones.
TEST_F(ManagerTest, AMessagePastTheParseLimitIsAnErrorOncePerPeer) {
  const auto sendTooLarge = [&](FakeLink& link) {
    testnet::Bytes inner(4);
    testnet::putBigEndian(inner.data(), trellisproto::MSG_REQUEST_FILE_EXISTANCE, 4);
    ASSERT_TRUE(testnet::feed(link, testnet::typedPayload(7000, inner)));
    const testnet::Bytes part = testnet::typedPayload(7001, testnet::Bytes(64996, 0x0A));
    for (uint64_t i = 0; i < trellisproto::kMaxParseBytes / 64996; ++i) {
      ASSERT_TRUE(testnet::feed(link, part));
    }
    EXPECT_FALSE(testnet::feed(link, part));
    EXPECT_EQ(m().establishedLink(link.peerId()), nullptr);
  };
  const std::string reason = "Long message too large - discarding (type 1100 past 67108864 bytes)";
  const ClientId other = idStartingWith(0x50);

  FakeLink& first = discover(peer_);
  ASSERT_TRUE(testnet::welcome(first, peer_, "Desk"));
  sendTooLarge(first);
  EXPECT_EQ(log_.errors("Local Client-side P2P Connection to Desk (10.0.0.2): " + reason +
                        " -> teardown"),
            1u);

  FakeLink& again = discover(peer_);
  ASSERT_TRUE(testnet::welcome(again, peer_, "Desk"));
  sendTooLarge(again);
  FakeLink& relayedLink = establishedRelayed(other);
  sendTooLarge(relayedLink);

  EXPECT_EQ(log_.errors(reason), 2u);
  EXPECT_EQ(log_.errors("Internet P2P Connection to Far: " + reason), 1u);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, reason), 1u);
  EXPECT_EQ(log_.errors("Received packet error"), 0u);
  EXPECT_EQ(events_.count("closed", -1, peer_), 2u);
  EXPECT_EQ(events_.count("closed", -1, other), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "incoming"));
}

TEST_F(ManagerTest, WithoutALanKeyNothingListens) {
  context_.key = ::Key{};
  m().startListening();
  Endpoint endpoint;
  EXPECT_FALSE(m().listeningEndpoint(endpoint));
  EXPECT_EQ(log_.errors("TCP listener not started: no LAN key"), 1u);
}

// The manager with real links: its listener on 127.0.0.1 and a scripted
// peer connecting to it.
TEST(ManagerLoopback, AnAcceptedPeerIsAnnouncedReachedAndReportedGone) {
  LogCapture log;
  TempDir dir;
  LoopThread loop;
  testnet::PeerTestContext context(loop.loop(), dir / "incoming");
  testnet::RecordingEvents events;
  std::unique_ptr<PeerConnectionManager> manager;
  const int port = loop.call([&] {
    manager = std::make_unique<PeerConnectionManager>(
        context, events, [](PeerConnectionManager&) { return std::make_unique<FakeControl>(); },
        nullptr, Endpoint{InternetAddress::loopback(), 0});
    manager->startListening();
    Endpoint endpoint;
    EXPECT_TRUE(manager->listeningEndpoint(endpoint));
    EXPECT_EQ(endpoint.address, InternetAddress::loopback());
    return endpoint.port;
  });
  ASSERT_GT(port, 0);
  EXPECT_EQ(log.count(TRELLIS_LOG_VERBOSE, "TCP socket listening"), 1u);

  testnet::ScriptedPeer peer;
  peer.socket = TestSocket::connectLoopback(port);
  peer.handshake();
  peer.send(testnet::welcomePayload("Phone", "Android"));
  ASSERT_TRUE(loop.waitUntil([&] { return events.count("new") == 1; }));
  EXPECT_EQ(log.count(TRELLIS_LOG_VERBOSE, "TCP connection accepted"), 1u);

  loop.call([&] {
    manager->sendToPeer(notifyFor(peer.id));
    return 0;
  });
  EXPECT_EQ(peer.receiveAs<proto::NotifyUpdatedMetadataMessage>(1001).database_id(), "DB");

  peer.socket.close();
  ASSERT_TRUE(loop.waitUntil([&] { return events.count("closed") == 1; }));
  EXPECT_EQ(events.sequence(),
            (std::vector<std::string>{"new", "post:1000", "post:3000", "closed"}));
  // The closed link is deleted on a later turn of the loop.
  ASSERT_TRUE(loop.waitUntil([&] { return manager->closedLinkCount() == 0; }));
  EXPECT_EQ(loop.call([&] { return manager->linkCount(); }), 0u);
  loop.call([&] {
    manager.reset();
    return 0;
  });
}

}  // namespace
}  // namespace trellisnet
