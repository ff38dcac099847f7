// The sync engine's connection, kept across records and calls: it never
// stands in another connection's way, follows the database file when it is
// replaced or removed and the store when it is configured again, and spares
// each completed file a connection of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "content/database.h"
#include "sync/transfer_fixture.h"

using namespace sync_test;
using content_test::exists;
using content_test::Rows;
using content_test::sqlExec;
using content_test::sqlRows;
using content_test::writeFile;

using namespace trellis::content;

using namespace trellis::sync;

namespace {

constexpr int64_t kMtime = 7000;
constexpr uint32_t kCopySeconds = 1'600'000'000;

class KeptConnectionTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    connect({{peerId(1), {}}});
  }

  // A Local row with its copy, as the store last recorded it.
  std::string seedLocal(const std::string& id) {
    const std::string copy = writeFile(dir() + "/Inbox/" + id + ".txt", "content of " + id);
    const timespec times[2] = {{kCopySeconds, 0}, {kCopySeconds, 0}};
    ::utimensat(AT_FDCWD, copy.c_str(), times, AT_SYMLINK_NOFOLLOW);
    content_test::SeedFile row;
    row.id = id;
    row.path = "Inbox/" + id + ".txt";
    row.name = id + ".txt";
    row.size = static_cast<int64_t>(std::string("content of " + id).size());
    row.mtime = kMtime;
    row.localmtime = int64_t{kCopySeconds} * 1000;
    seedRow(row);
    return copy;
  }

  // The path the sync engine streams for a request of (id, mtime).
  std::string serve(const std::string& id, int64_t mtime) {
    auto request = std::make_unique<proto::RequestFileTransferMessage>();
    request->set_file_id(id);
    request->set_mtime(static_cast<uint64_t>(mtime));
    post(peerId(1), trellisproto::MSG_REQUEST_FILE_TRANSFER, std::move(request));
    continueSync();
    const std::vector<Sent> sent = network.take();
    if (sent.empty() || sent.back().type != trellisproto::MSG_FILE_TRANSFER) return "(nothing)";
    return sent.back().as<proto::FileTransferMessage>().path();
  }
};

// Between two calls the kept connection holds no lock: a connection without
// any busy time-out writes and commits at once, and the next call reads what
// it wrote.
TEST_F(KeptConnectionTest, ASecondConnectionCommitsWhileTheSyncThreadIsIdle) {
  const std::string copy = seedLocal("F");
  seedLocal("G");
  ASSERT_EQ(serve("F", kMtime), copy);
  ASSERT_EQ(serve("G", kMtime), dir() + "/Inbox/G.txt");
  EXPECT_NO_THROW(
      sqlExec(dbPath(), "BEGIN IMMEDIATE; UPDATE files SET mtime = 8000 WHERE id = 'F'; COMMIT"));
  EXPECT_EQ(serve("F", kMtime), "");
  EXPECT_EQ(serve("F", 8000), copy);
  EXPECT_NO_THROW(sqlExec(dbPath(), "BEGIN EXCLUSIVE; DELETE FROM files WHERE id = 'G'; COMMIT"));
  EXPECT_EQ(serve("G", kMtime), "");
}

// A database file replaced, removed, or another store configured between two
// calls: the next call works on the file that is there now.
TEST_F(KeptConnectionTest, TheConnectionFollowsTheDatabaseFileAndTheConfiguration) {
  const std::string copy = seedLocal("F");
  ASSERT_EQ(serve("F", kMtime), copy);

  // Replaced: a copy holding another version of F renamed over it.
  const std::string replacement = dbPath() + ".new";
  std::filesystem::copy_file(dbPath(), replacement);
  sqlExec(replacement, "UPDATE files SET mtime = 8000");
  std::filesystem::rename(replacement, dbPath());
  EXPECT_EQ(serve("F", kMtime), "");
  EXPECT_EQ(serve("F", 8000), copy);

  // Removed: a new database is made, and F is not in it.
  std::filesystem::remove(dbPath());
  EXPECT_EQ(serve("F", 8000), "");
  ASSERT_TRUE(exists(dbPath()));
  EXPECT_EQ(sqlRows(dbPath(), "SELECT count(*) FROM files"), (Rows{{"0"}}));

  // Configured again, on another account: its own database.
  const std::string other = (root / "other") + "/.trellis";
  ASSERT_TRUE(store().configure(root.path(), "other", root / "tmp", {}, {}, {}, INT64_MAX,
                                kAutoDownloadLimit));
  EXPECT_EQ(serve("F", 8000), "");
  EXPECT_TRUE(exists(other));
  sqlExec(dbPath(), "INSERT INTO files(id, path, state, mtime) VALUES('F', 'Inbox/F.txt', 1, 9)");
  EXPECT_EQ(serve("F", 9), "");  // the other account's store is read, not this one
}

// Files received one behind the other are placed, and the window refilled,
// on the connection the call keeps: no connection is opened per file.
TEST_F(KeptConnectionTest, CompletingFilesOpensNoConnectionPerFile) {
  constexpr int kFiles = 60;
  std::vector<std::string> ids;
  for (int i = 0; i < kFiles; ++i) {
    ids.push_back(std::string("P").append(std::to_string(i)));
    seedPending(ids.back(), 3, kMtime);
  }
  SyncService::requeryConnections();
  postOffer(peerId(1), ids);
  continueSync();
  ASSERT_EQ(requestedIds(network.take()).size(), static_cast<size_t>(kFiles));
  for (const std::string& id : ids) postReceipt(peerId(1), id, "abc");
  const int64_t before = databaseConnectionsOpened();
  EXPECT_EQ(continueSync(), ids);
  EXPECT_EQ(databaseConnectionsOpened() - before, 0);
  EXPECT_EQ(sqlRows(dbPath(), "SELECT count(*) FROM files WHERE state = 1"),
            (Rows{{std::to_string(kFiles)}}));
}

}  // namespace
