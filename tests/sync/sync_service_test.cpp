// The sync engine's entry points with nobody connected.
#include "sync/sync_service.h"

#include <gtest/gtest.h>

#include "support/content_fixture.h"

using namespace content_test;

namespace {

TEST(SyncService, EntryPointsDoNothingWithoutPeers) {
  CapturedLog log;
  SyncService& sync = SyncService::instance();
  EXPECT_EQ(&sync, &SyncService::instance());
  EXPECT_TRUE(sync.connectedPeerIds().empty());
  EXPECT_EQ(sync.meteredSizeLimit(), SyncService::kDefaultMeteredSizeLimit);
  SyncService::notifyContentChanged();
  SyncService::requeryConnections();
  sync.setMeteredSizeLimit(10000);
  sync.setMeteredSizeLimit(250);
  sync.setMeteredSizeLimit(250);
  EXPECT_EQ(sync.meteredSizeLimit(), 250);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(log.errors().empty());
}

TEST(SyncService, HashUsesTheFirstFourBytesBigEndian) {
  PeerId id{};
  id[0] = 0x12;
  id[1] = 0x34;
  id[2] = 0x56;
  id[3] = 0x78;
  id[4] = 0xFF;
  EXPECT_EQ(PeerIdHash{}(id), 0x12345678u);
}

}  // namespace
