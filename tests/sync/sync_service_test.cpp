// The sync engine's entry points with nobody connected.
#include "sync/sync_service.h"

#include <gtest/gtest.h>

#include "api/trellis.h"
#include "support/content_fixture.h"

using namespace content_test;

namespace {

TEST(SyncService, EntryPointsDoNothingWithoutPeers) {
  CapturedLog log;
  SyncService& sync = SyncService::instance();
  EXPECT_EQ(&sync, &SyncService::instance());
  EXPECT_TRUE(sync.connectedPeerIds().empty());
  EXPECT_EQ(sync.meteredSizeLimit(), PeerTable::kDefaultMeteredSizeLimit);
  SyncService::notifyContentChanged();
  SyncService::requeryConnections();
  sync.setMeteredSizeLimit(10000);
  sync.setMeteredSizeLimit(250);
  sync.setMeteredSizeLimit(250);
  EXPECT_EQ(sync.meteredSizeLimit(), 250);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(log.errors().empty());
}

// The engine installs its entry points while the library loads, so every
// configure reaches it without anything set up by hand; the content store's
// test seam stands in for it only while installed.
TEST(SyncService, EveryConfigureHandsItsMeteredLimitToTheEngine) {
  ScratchDir root;
  const auto configure = [&](const char* account, int64_t metered) {
    trellis_configure(root.path().c_str(), account, (root / "tmp").c_str(), 0, nullptr, 0, nullptr,
                      0, nullptr, 0, metered, 0);
  };
  configure("acct", 4321);
  EXPECT_EQ(SyncService::instance().meteredSizeLimit(), 4321);
  configure("acct", 777);
  EXPECT_EQ(SyncService::instance().meteredSizeLimit(), 777);
  {
    SyncHookCounter hooks;
    configure("acct", 55);
    EXPECT_EQ(hooks.lastMeteredLimit(), 55);
    EXPECT_EQ(SyncService::instance().meteredSizeLimit(), 777);
  }
  CapturedLog log;
  configure("..", 99);  // refused: nothing is handed on
  EXPECT_EQ(SyncService::instance().meteredSizeLimit(), 777);
  configure("acct", 88);
  EXPECT_EQ(SyncService::instance().meteredSizeLimit(), 88);
}

TEST(SyncService, HashUsesTheFirstFourBytesBigEndian) {
  trellisnet::ClientId id;
  id.bytes[0] = 0x12;
  id.bytes[1] = 0x34;
  id.bytes[2] = 0x56;
  id.bytes[3] = 0x78;
  id.bytes[4] = 0xFF;
  EXPECT_EQ(trellisnet::ClientIdHash{}(id), 0x12345678u);
}

}  // namespace
