// The engine's owners built on stores and networks of a test's own, beside
// the process-wide engine (which stays without peers and its store
// unconfigured): two clients in one process, each owner made as SyncService
// makes its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/content_store.h"
#include "content/stored_values.h"
#include "support/platform_override.h"
#include "support/row_seeder.h"
#include "sync/download_scheduler.h"
#include "sync/metadata_exchange.h"
#include "sync/peer_table.h"
#include "sync/sync_fixture.h"
#include "sync/uploads.h"

using namespace sync_test;
using content_test::FixedClock;
using content_test::Rows;
using content_test::seedFile;
using content_test::SeedFile;
using content_test::sqlRows;

using namespace trellis::content;

using namespace trellis::sync;

namespace {

constexpr uint32_t kNowSeconds = 1'700'000'000;
// The cast widens before multiplying: 1,700,000,000 * 1000 is 1,700,000,000,000, which does not
// fit in 32 bits.
constexpr int64_t kNowMs = int64_t{kNowSeconds} * 1000;

// Member order matters, because members are built top to bottom and destroyed in reverse: store,
// network and peers must stay above the three owners constructed from them, and root above the
// store whose files live in it.
struct Client {
  // This body runs after every member is built, so the owners are constructed while the store is
  // still unconfigured.
  explicit Client(uint8_t n) : id(peerId(n)) {
    EXPECT_TRUE(store.configure(root.path(), "acct", root / "tmp", {}, {}, {}, INT64_MAX, 10000));
    EXPECT_TRUE(store.ensureDatabase());
  }
  Rows files() const { return sqlRows(store.databasePath(), "SELECT id, state FROM files"); }

  ClientId id;
  content_test::ScratchDir root;
  ContentStore store;
  RecordingNetwork network{RecordingNetwork::Install::No};
  PeerTable peers;
  MetadataExchange metadata{store, network, peers};
  DownloadScheduler downloads{store, network, peers};
  Uploads uploads{store, network, peers};
};

// The one message `from` sent since the last look, which must be to `to`.
template <typename Message>
Message onlySent(Client& from, const Client& to, trellisproto::MessageType type) {
  const std::vector<Sent> sent = from.network.take();
  EXPECT_EQ(sent.size(), 1u);
  // EXPECT_EQ does not stop the test, so an empty list must return here before sent[0] is read;
  // the caller then gets a default message.
  if (sent.empty()) return Message();
  EXPECT_EQ(sent[0].peer, to.id);
  EXPECT_EQ(sent[0].type, type);
  return sent[0].as<Message>();
}

class OwnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedFile row;
    row.id = "F1";
    row.name = "one";
    row.extension = "txt";
    row.size = 100;
    // Ten seconds before the fixed clock: 1,699,999,990,000 ms.
    row.localtime = kNowMs - 10000;
    // Only A's database gets the row, so anything in B's files table must have come through the
    // exchange.
    seedFile(a.store.databasePath(), row);
    a.peers.welcome(b.id, {});
    b.peers.welcome(a.id, {});
  }

  // B asks A for its rows (A notified it): the answer A sends.
  proto::UpdatedMetadataMessage answerOfA() {
    // The test carries each recorded message to the other client by hand, and the final answer is
    // returned undelivered so that a test can change B's state first.
    a.metadata.sendNotifyUpdatedMetadata(b.id);
    const auto notification = onlySent<proto::NotifyUpdatedMetadataMessage>(
        a, b, trellisproto::MSG_NOTIFY_UPDATED_METADATA);
    EXPECT_EQ(notification.database_id(), a.store.databaseId());
    EXPECT_TRUE(b.metadata.onNotifyUpdatedMetadata(notification, a.id));
    const auto request = onlySent<proto::RequestUpdatedMetadataMessage>(
        b, a, trellisproto::MSG_REQUEST_UPDATED_METADATA);
    EXPECT_EQ(request.since(), 0u);
    a.metadata.onRequestUpdatedMetadata(request, b.id);
    return onlySent<proto::UpdatedMetadataMessage>(a, b, trellisproto::MSG_UPDATED_METADATA);
  }

  // The clock and log are declared before the clients, so they are in place while the clients are
  // built and outlive them.
  FixedClock clock{kNowSeconds};
  content_test::CapturedLog log;
  Client a{1};
  Client b{2};
};

TEST_F(OwnersTest, TwoClientsInOneProcessExchangeMetadataAndAskForTheFile) {
  const proto::UpdatedMetadataMessage answer = answerOfA();
  std::vector<std::string> results;
  EXPECT_TRUE(b.metadata.onUpdatedMetadata(answer, a.id, results));  // the exchange is over
  EXPECT_EQ(results, std::vector<std::string>{MetadataExchange::kMetadataChanged});
  EXPECT_EQ(b.files(), (Rows{{"F1", std::to_string(static_cast<int>(FileState::Pending))}}));

  b.downloads.queryAllConnections();
  const auto question =
      onlySent<proto::RequestFileExistanceMessage>(b, a, trellisproto::MSG_REQUEST_FILE_EXISTANCE);
  // ASSERT rather than EXPECT, since files(0) needs an entry to exist.
  ASSERT_EQ(question.files_size(), 1);
  EXPECT_EQ(question.files(0).file_id(), "F1");
  // B counts as downloading once the question is out, before A has replied.
  EXPECT_TRUE(b.downloads.isDownloading());

  // Nothing reached the process-wide engine or store.
  EXPECT_TRUE(SyncService::instance().connectedPeerIds().empty());
  EXPECT_FALSE(ContentStore::instance().isConfigured());
  EXPECT_EQ(log.errors(), std::vector<std::string>{});
}

TEST_F(OwnersTest, EachOwnerForgetsTheGonePeer) {
  const proto::UpdatedMetadataMessage answer = answerOfA();
  // Forgetting A between B's request and A's answer makes that answer stale: it is refused with
  // one logged error, and no row or result is produced.
  b.metadata.forgetPeer(a.id);
  std::vector<std::string> results;
  EXPECT_FALSE(b.metadata.onUpdatedMetadata(answer, a.id, results));
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(b.files().empty());
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "Dropped metadata from "), 1u);

  // Marks a download directly, with no transfer, so that forgetPeer has something to clear.
  b.downloads.markDownloadingFrom(a.id);
  b.downloads.forgetPeer(a.id);
  EXPECT_FALSE(b.downloads.isDownloading());

  a.uploads.requestPeersToDownload();
  // The returned message is unused; the call checks that exactly one request went to B.
  onlySent<proto::RequestDownloadFilesMessage>(a, b, trellisproto::MSG_REQUEST_DOWNLOAD_FILES);
  EXPECT_TRUE(a.uploads.isUploading());
  a.uploads.forgetPeer(b.id);
  EXPECT_FALSE(a.uploads.isUploading());

  // Forgetting is one-sided: B's table empties while A still lists B.
  b.peers.forgetPeer(a.id);
  EXPECT_TRUE(b.peers.ids().empty());
  EXPECT_EQ(a.peers.ids(), std::vector<ClientId>{b.id});
}

}  // namespace
