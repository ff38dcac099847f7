// The peer table: welcomes and goodbyes, and the judgements made from a
// peer's flags.
#include <gtest/gtest.h>

#include "sync/sync_fixture.h"

using namespace sync_test;

namespace {

class PeerTableTest : public SyncTest {
 protected:
  // The "Query connection" lines of one query of every peer.
  std::vector<std::string> queryLines() {
    log.clear();
    SyncService::requeryConnections();
    return log.messages();
  }
};

TEST_F(PeerTableTest, ASecondWelcomeKeepsTheFirstFlagsAndIsStillAnswered) {
  postWelcome(peerId(1), {.internet = true, .mobile = true});
  postWelcome(peerId(1), {.workstation = true});
  continueSync();
  const std::vector<Sent> sent = network.take();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.type, trellisproto::MSG_NOTIFY_UPDATED_METADATA);
    EXPECT_EQ(s.peer, peerId(1));
    EXPECT_EQ(s.as<proto::NotifyUpdatedMetadataMessage>().database_id(), ownDatabaseId());
  }
  EXPECT_EQ(sync().connectedPeerIds(), std::vector<ClientId>{peerId(1)});
  EXPECT_EQ(queryLines(),
            std::vector<std::string>{"Query connection 0: mobile: 1, internet: 1, workstation: 0"});
}

TEST_F(PeerTableTest, AfterAGoodbyeTheNextWelcomeBringsNewFlags) {
  postWelcome(peerId(1), {.internet = true, .mobile = true});
  postGoodbye(peerId(1));
  continueSync();
  EXPECT_TRUE(sync().connectedPeerIds().empty());
  postWelcome(peerId(1), {.workstation = true});
  continueSync();
  EXPECT_EQ(queryLines(),
            std::vector<std::string>{"Query connection 0: mobile: 0, internet: 0, workstation: 1"});
}

TEST_F(PeerTableTest, AGoodbyeOfAnUnknownPeerStillQueriesTheOthers) {
  postWelcome(peerId(1));
  postWelcome(peerId(2), {.internet = true});
  continueSync();
  log.clear();
  postGoodbye(peerId(9));
  continueSync();
  EXPECT_EQ(log.count(TRELLIS_LOG_VERBOSE, "Query connection "), 2u);
  EXPECT_EQ(sync().connectedPeerIds().size(), 2u);
}

// After its goodbye a peer's records are those of a stranger, and so are
// the answers it still owed: they are not merged.
TEST_F(PeerTableTest, AGoodbyeForgetsThePeersUnansweredRequests) {
  postWelcome(peerId(1));
  postNotify(peerId(1), "PEERDB");
  postGoodbye(peerId(1));
  postWelcome(peerId(1));
  proto::UpdatedMetadataMessage answer;
  answer.set_database_id("PEERDB");
  answer.set_time(5000);
  postAnswer(peerId(1), answer);
  continueSync();
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "not asked for"), 1u);
}

// The three flags of a relayed peer (localMobile only counts when some
// entry has it), and the rule that a direct peer is never limited.
TEST_F(PeerTableTest, TransfersAreLimitedOnMeteredOrRelayedLinksAsTheTableSays) {
  struct Case {
    const char* what;
    WelcomeFlags peer;
    WelcomeFlags other;  // a second peer in the table
    bool limited;
  } cases[] = {
      {"relayed and mobile", {.internet = true, .mobile = true}, {}, true},
      {"mobile but not relayed", {.mobile = true}, {}, true},
      {"direct", {}, {}, false},
      {"direct with local_mobile", {.localMobile = true}, {.localMobile = true}, false},
      {"relayed, nobody local_mobile", {.internet = true}, {}, false},
      {"relayed, itself local_mobile", {.internet = true, .localMobile = true}, {}, true},
      {"relayed, another local_mobile", {.internet = true}, {.localMobile = true}, true},
  };
  uint8_t n = 1;
  for (const Case& c : cases) {
    const ClientId peer = peerId(n++), other = peerId(n++);
    postWelcome(peer, c.peer);
    postWelcome(other, c.other);
    continueSync();
    EXPECT_EQ(sync().shouldLimitTransfers(peer), c.limited) << c.what;
    EXPECT_EQ(sync().transferSizeLimit(peer),
              c.limited ? sync().meteredSizeLimit() : PeerTable::kUnlimitedTransferSize)
        << c.what;
    postGoodbye(peer);
    postGoodbye(other);
    continueSync();
  }
}

TEST_F(PeerTableTest, BetterSourceFollowsTheTable) {
  struct Case {
    const char* what;
    WelcomeFlags current;
    WelcomeFlags candidate;
    bool better;
  } cases[] = {
      {"metered relay gives way to relayed not mobile",
       {.internet = true, .mobile = true},
       {.internet = true},
       true},
      {"metered relay gives way to direct", {.internet = true, .mobile = true}, {}, true},
      {"metered, candidate metered: workstation decides",
       {.internet = true, .mobile = true},
       {.internet = true, .mobile = true, .workstation = true},
       true},
      {"both metered workstations",
       {.internet = true, .mobile = true, .workstation = true},
       {.internet = true, .mobile = true, .workstation = true},
       false},
      {"relayed gives way to direct", {.internet = true}, {}, true},
      {"relayed, candidate relayed workstation",
       {.internet = true},
       {.internet = true, .workstation = true},
       true},
      {"relayed, candidate relayed", {.internet = true}, {.internet = true}, false},
      {"direct not workstation, relayed workstation",
       {},
       {.internet = true, .workstation = true},
       true},
      {"direct not workstation, direct", {}, {}, false},
      {"direct workstation, anything", {.workstation = true}, {.workstation = true}, false},
      {"direct workstation, direct", {.workstation = true}, {}, false},
  };
  uint8_t n = 1;
  for (const Case& c : cases) {
    const ClientId current = peerId(n++), candidate = peerId(n++);
    postWelcome(current, c.current);
    postWelcome(candidate, c.candidate);
    continueSync();
    EXPECT_EQ(sync().isBetterSource(candidate, current), c.better) << c.what;
  }
}

TEST_F(PeerTableTest, PreferWorkstationLooksOnlyAtTheWorkstationFlags) {
  postWelcome(peerId(1), {.internet = true, .mobile = true, .workstation = true});
  postWelcome(peerId(2));
  postWelcome(peerId(3), {.workstation = true});
  continueSync();
  EXPECT_TRUE(sync().preferWorkstation(peerId(1), peerId(2)));
  EXPECT_FALSE(sync().preferWorkstation(peerId(2), peerId(1)));
  EXPECT_FALSE(sync().preferWorkstation(peerId(1), peerId(3)));
}

// A source recorded before its peer's goodbye would otherwise be compared
// by flags it no longer has.
TEST_F(PeerTableTest, AGoneSourceIsWorseThanAnyCandidate) {
  postWelcome(peerId(1), {.internet = true, .mobile = true});
  continueSync();
  EXPECT_TRUE(sync().isBetterSource(peerId(1), peerId(7)));
  EXPECT_FALSE(sync().isBetterSource(peerId(7), peerId(1)));
}

}  // namespace
