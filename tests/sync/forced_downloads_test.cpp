// Forced downloads, forced sync and the sync status, through the exports.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/trellis.h"
#include "sync/transfer_fixture.h"

using namespace sync_test;
using content_test::Rows;
using content_test::sqlExec;
using content_test::sqlRows;

using namespace trellis::content;

using namespace trellis::sync;

namespace {

class ForcedDownloadTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    sqlExec(dbPath(), "INSERT INTO overallsize(size) VALUES(1000)");
  }

  void seedInState(const std::string& id, FileState state, int64_t size) {
    content_test::SeedFile row;
    row.id = id;
    row.path = state == FileState::Expired ? "" : "Inbox/" + id;
    row.size = size;
    row.state = state;
    row.globaltime = 11;
    row.localtime = 12;
    seedRow(row);
  }

  void forceDownload(const std::vector<const char*>& ids) {
    trellis_forceDownload(static_cast<int32_t>(ids.size()), const_cast<const char**>(ids.data()));
  }

  // The forced flag of every element of the request, by id.
  static std::vector<std::pair<std::string, bool>> forcedFlags(
      const proto::RequestFileExistanceMessage& request) {
    std::vector<std::pair<std::string, bool>> flags;
    for (const auto& element : request.files())
      flags.emplace_back(element.file_id(), element.forced());
    std::sort(flags.begin(), flags.end());
    return flags;
  }
};

// Forced, a file is fetched whatever its size, also over a metered link.
TEST_F(ForcedDownloadTest, AnUnloadedFileBecomesPendingAndGoesOutForced) {
  seedInState("U", FileState::Unloaded, 5000);
  sync().setMeteredSizeLimit(100);
  connect({{peerId(1), {.internet = true, .mobile = true}}});
  forceDownload({"U"});
  EXPECT_EQ(sqlRows(dbPath(), "SELECT state, globaltime, localtime FROM files"),
            (Rows{{"2", "11", "12"}}));
  EXPECT_EQ(sqlRows(dbPath(), "SELECT size FROM overallsize"), (Rows{{"6000"}}));
  const std::vector<Sent> sent = network.take();
  ASSERT_EQ(sent.size(), 1u);  // a query of the peer, no notification
  EXPECT_EQ(forcedFlags(sent[0].as<proto::RequestFileExistanceMessage>()),
            (std::vector<std::pair<std::string, bool>>{{"U", true}}));
}

TEST_F(ForcedDownloadTest, OtherStatesAndUnknownIdsKeepTheirRowsButStayForced) {
  seedInState("L", FileState::Local, 10);
  seedInState("P", FileState::Pending, 10);
  seedInState("E", FileState::Expired, 10);
  const Rows before = sqlRows(dbPath(), "SELECT * FROM files ORDER BY id");
  connect({{peerId(1), {}}});
  forceDownload({"L", "P", "E", "UNKNOWN"});
  EXPECT_EQ(sqlRows(dbPath(), "SELECT * FROM files ORDER BY id"), before);
  EXPECT_EQ(sqlRows(dbPath(), "SELECT size FROM overallsize"), (Rows{{"1000"}}));
  // Only the Pending file is asked for; an Expired one never is. The forced
  // marks stay: a file that becomes Pending later goes out forced.
  sqlExec(dbPath(), "INSERT INTO files(id, state, size) VALUES('UNKNOWN', 2, 10)");
  SyncService::requeryConnections();
  EXPECT_EQ(forcedFlags(*lastRequest(network.take())),
            (std::vector<std::pair<std::string, bool>>{{"P", true}, {"UNKNOWN", true}}));
}

TEST_F(ForcedDownloadTest, ForcingNothingStillQueriesEveryPeer) {
  connect({{peerId(1), {}}, {peerId(2), {}}});
  trellis_forceDownload(0, nullptr);
  EXPECT_EQ(network.takeTypes(), (std::vector<int32_t>{trellisproto::MSG_REQUEST_FILE_EXISTANCE,
                                                       trellisproto::MSG_REQUEST_FILE_EXISTANCE}));
}

TEST_F(ForcedDownloadTest, ForceSyncWithoutPeersForcesThePendingFilesAndSendsNothing) {
  seedPending("P", 10);
  seedPending("T", 10, 7000, 0, {"Folder/Trash"});
  trellis_forceSync();
  EXPECT_TRUE(network.take().empty());
  EXPECT_FALSE(trellis_isSyncingPendingFiles());
  connect({{peerId(1), {}}});
  SyncService::requeryConnections();
  EXPECT_EQ(forcedFlags(*lastRequest(network.take())),
            (std::vector<std::pair<std::string, bool>>{{"P", true}, {"T", false}}));
}

TEST_F(ForcedDownloadTest, ForceSyncQueriesThenAsksEveryPeerToFetch) {
  seedPending("P", 10);
  connect({{peerId(1), {}}, {peerId(2), {}}});
  EXPECT_FALSE(trellis_isSyncingPendingFiles());
  trellis_forceSync();
  const std::vector<Sent> sent = network.take();
  ASSERT_EQ(sent.size(), 4u);
  for (int i : {0, 1}) EXPECT_EQ(sent[i].type, trellisproto::MSG_REQUEST_FILE_EXISTANCE);
  for (int i : {2, 3}) EXPECT_EQ(sent[i].type, trellisproto::MSG_REQUEST_DOWNLOAD_FILES);
  EXPECT_NE(sent[2].peer, sent[3].peer);
  // Both peers fetch from this client now; once they and the queried peers
  // are gone, nothing is syncing.
  postOffer(peerId(1), {});
  postOffer(peerId(2), {});
  continueSync();
  EXPECT_TRUE(trellis_isSyncingPendingFiles());
  postGoodbye(peerId(1));
  postGoodbye(peerId(2));
  continueSync();
  EXPECT_FALSE(trellis_isSyncingPendingFiles());
}

}  // namespace
