// The incoming queue: posting, the passes of continueSync and the export.
#include <gtest/gtest.h>

#include <thread>

#include "api/trellis.h"
#include "net/net_service.h"
#include "sync/sync_fixture.h"

using namespace sync_test;

namespace {

// A welcome sends one 1001 to its peer, which makes each handled welcome
// visible in the recorded sends.
class SyncQueueTest : public SyncTest {};

TEST_F(SyncQueueTest, NothingQueuedGivesAnEmptyArray) {
  const StringArray results = trellis_continueSync();
  EXPECT_EQ(results.count, 0);
  EXPECT_NE(results.items, nullptr);  // still allocated
  releaseStringArray(results.count, results.items);
  EXPECT_TRUE(network.take().empty());
}

TEST_F(SyncQueueTest, EachCallHandlesAtMostAHundredRecords) {
  for (int i = 0; i < 250; ++i) postWelcome(peerId(1));
  EXPECT_EQ(network.incomingAvailable(), 250);  // once per record
  for (const size_t expected : {100u, 100u, 50u, 0u}) {
    continueSync();
    EXPECT_EQ(network.take().size(), expected);
  }
}

TEST_F(SyncQueueTest, UnknownTypesAreDroppedSilentlyAndCount) {
  post(peerId(1), trellisproto::kNoMessageType, nullptr);
  post(peerId(1), static_cast<trellisproto::MessageType>(4242),
       std::make_unique<proto::EmptyMessage>());
  for (int i = 0; i < 100; ++i) postWelcome(peerId(1));
  EXPECT_TRUE(continueSync().empty());
  EXPECT_EQ(network.take().size(), 98u);  // the two dropped records counted
  continueSync();
  EXPECT_EQ(network.take().size(), 2u);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(SyncQueueTest, RecordsOfPeersNotInTheTableAreDroppedWithAnError) {
  postNotify(peerId(1), "PEERDB");  // before any welcome
  post(peerId(1), trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES,
       std::make_unique<proto::NotifyFinishedDownloadFilesMessage>());
  continueSync();
  EXPECT_TRUE(network.take().empty());
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "not a connected peer"), 2u);

  // A goodbye of a peer never welcomed is no error.
  log.clear();
  postGoodbye(peerId(2));
  continueSync();
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(SyncQueueTest, ARecordWithoutItsMessageClassIsDroppedAndThePassGoesOn) {
  postWelcome(peerId(1));
  post(peerId(1), trellisproto::MSG_NOTIFY_UPDATED_METADATA,
       std::make_unique<proto::EmptyMessage>());
  post(peerId(1), trellisproto::MSG_UPDATED_METADATA, nullptr);
  postNotify(peerId(1), "PEERDB");
  continueSync();
  EXPECT_EQ(network.takeTypes(),
            (std::vector<int32_t>{trellisproto::MSG_NOTIFY_UPDATED_METADATA,
                                  trellisproto::MSG_REQUEST_UPDATED_METADATA}));
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "carries no message of its type"), 2u);
}

// A handler that throws loses its own record only: the rest of the pass
// still runs and its results reach the host.
TEST_F(SyncQueueTest, AHandlerThatThrowsIsLoggedAndThePassGoesOn) {
  postWelcome(peerId(1));
  postWelcome(peerId(2));
  postWelcome(peerId(3));
  int sends = 0;
  network.onSend = [&](const Sent&) {
    if (++sends == 2) throw std::runtime_error("send refused");
  };
  continueSync();
  EXPECT_EQ(network.take().size(), 3u);
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "failed: send refused"), 1u);
}

// Handlers run without the queue mutex: a post from another thread while a
// handler runs neither waits for the pass nor is lost, and records are
// handled in the order posted.
TEST_F(SyncQueueTest, PostsFromAnotherThreadDuringAPassKeepTheirOrder) {
  constexpr int kPosts = 150;
  int next = 1;
  network.onSend = [&](const Sent&) {
    if (next > kPosts) return;
    const uint8_t peer = static_cast<uint8_t>(next++);
    std::thread poster([peer] { postWelcome(peerId(peer)); });
    poster.join();  // would never return if the handler held the mutex
  };
  postWelcome(peerId(0));
  std::vector<Sent> sent;
  for (int calls = 0; calls < 10; ++calls) {
    continueSync();
    for (Sent& s : network.take()) sent.push_back(std::move(s));
  }
  ASSERT_EQ(sent.size(), static_cast<size_t>(kPosts + 1));
  for (int i = 0; i <= kPosts; ++i) EXPECT_EQ(sent[i].peer, peerId(static_cast<uint8_t>(i)));
}

// The engine installs its post into the network service while the library
// loads: what the peer side receives reaches the queue. A receipt hands
// over its file, which is deleted when nobody asked for it.
TEST_F(SyncQueueTest, TheNetworkServicePostsIntoTheQueue) {
  const std::string received = content_test::writeFile(root / "incoming/A.tmp", "content");
  auto report = std::make_unique<proto::FileTransferMessage>();
  report->set_file_id("F");
  report->set_path(received);
  report->set_failed(false);
  trellisnet::NetService::instance().postToSync(
      OutgoingMessage(peerId(1), trellisproto::MSG_FILE_TRANSFER, std::move(report)));
  EXPECT_EQ(network.incomingAvailable(), 1);
  EXPECT_TRUE(continueSync().empty());
  EXPECT_FALSE(content_test::exists(received));
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "not requested from that peer"), 1u);
}

}  // namespace
