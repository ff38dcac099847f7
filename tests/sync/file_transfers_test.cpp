// Serving a requested file, and putting a received one into its folder.
#include "sync/file_transfers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "content/change_journal.h"
#include "foundation/files.h"
#include "sync/transfer_fixture.h"

using namespace sync_test;
using content_test::exists;
using content_test::readFile;
using content_test::Rows;
using content_test::sqlExec;
using content_test::sqlRows;
using content_test::writeFile;

namespace {

constexpr int64_t kMtime = 7000;
constexpr uint32_t kCopySeconds = 1'600'000'000;

void setModificationTime(const std::string& path, uint32_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ServingTest : public TransferTest {
 protected:
  // A Local row with its copy, as the store last recorded it.
  void seedLocal(const std::string& id, FileState state = FileState::Local) {
    const std::string copy = writeFile(dir() + "/Inbox/" + id + ".txt", "content of " + id);
    setModificationTime(copy, kCopySeconds);
    content_test::SeedFile row;
    row.id = id;
    row.path = "Inbox/" + id + ".txt";
    row.name = id + ".txt";
    row.size = static_cast<int64_t>(readFile(copy).size());
    row.state = state;
    row.mtime = kMtime;
    row.localmtime = int64_t{kCopySeconds} * 1000;
    seedRow(row);
  }

  // The send order answering a request for (id, mtime).
  Sent serve(const std::string& id, int64_t mtime) {
    auto request = std::make_unique<proto::RequestFileTransferMessage>();
    request->set_file_id(id);
    request->set_mtime(static_cast<uint64_t>(mtime));
    post(peerId(1), trellisproto::MSG_REQUEST_FILE_TRANSFER, std::move(request));
    continueSync();
    std::vector<Sent> sent = network.take();
    EXPECT_FALSE(sent.empty());
    if (sent.empty()) return Sent{};
    EXPECT_EQ(sent.back().type, trellisproto::MSG_FILE_TRANSFER);
    EXPECT_TRUE(sent.back().asFile);
    EXPECT_EQ(sent.back().as<proto::FileTransferMessage>().file_id(), id);
    othersSent_.assign(sent.begin(), sent.end() - 1);
    return sent.back();
  }
  static std::string pathOf(const Sent& order) {
    return order.as<proto::FileTransferMessage>().path();
  }

  std::vector<Sent> othersSent_;
};

TEST_F(ServingTest, ALocalCopyInTheAskedVersionIsStreamed) {
  seedLocal("F");
  connect({{peerId(1), {}}});
  EXPECT_EQ(pathOf(serve("F", kMtime)), dir() + "/Inbox/F.txt");
  EXPECT_TRUE(othersSent_.empty());
  EXPECT_TRUE(sync().isSyncingPendingFiles());  // the requester fetches from here
}

TEST_F(ServingTest, NothingIsStreamedForAnotherVersionOrAFileNotHeld) {
  seedLocal("F");
  seedLocal("P", FileState::Pending);
  seedLocal("U", FileState::Unloaded);
  connect({{peerId(1), {}}});
  EXPECT_EQ(pathOf(serve("F", kMtime + 1000)), "");
  EXPECT_EQ(pathOf(serve("P", kMtime)), "");
  EXPECT_EQ(pathOf(serve("U", kMtime)), "");
  EXPECT_EQ(pathOf(serve("UNKNOWN", kMtime)), "");
}

// A copy edited on disk is another version: it is recorded, not sent, and
// the peers hear of the new version at once.
TEST_F(ServingTest, AnEditedCopyIsRecordedAndToldInsteadOfSent) {
  seedLocal("F");
  connect({{peerId(1), {}}});
  setModificationTime(dir() + "/Inbox/F.txt", kCopySeconds + 60);
  EXPECT_EQ(pathOf(serve("F", kMtime)), "");
  EXPECT_EQ(sqlRows(dbPath(), "SELECT mtime, state FROM files WHERE id = 'F'"),
            (Rows{{std::to_string((int64_t{kCopySeconds} + 60) * 1000), "1"}}));
  ASSERT_EQ(othersSent_.size(), 1u);
  EXPECT_EQ(othersSent_[0].type, trellisproto::MSG_NOTIFY_UPDATED_METADATA);
  EXPECT_EQ(othersSent_[0].peer, peerId(1));
}

class CompletingTest : public TransferTest {
 protected:
  static constexpr int64_t kSize = 5;
  static constexpr const char kContent[] = "hello";

  void SetUp() override {
    TransferTest::SetUp();
    connect({{peerId(1), {}}, {peerId(2), {}}});
  }

  // Pending report.pdf, requested from peer 1.
  void requestReport(std::vector<std::string> labels = {}) {
    content_test::SeedFile row;
    row.id = "F";
    row.name = "report.pdf";
    row.extension = "pdf";
    row.size = kSize;
    row.state = FileState::Pending;
    row.mtime = kMtime;
    row.globaltime = 4242;
    row.localtime = 4343;
    row.labels = std::move(labels);
    seedRow(row);
    requestFromPeerOne();
  }
  void requestFromPeerOne() {
    SyncService::requeryConnections();
    postOffer(peerId(1), {"F"});
    continueSync();
    ASSERT_EQ(requestedIds(network.take()), std::vector<std::string>{"F"});
  }

  // Whether F is still wanted, and forced, in the next request.
  bool forcedInNextRequest() {
    SyncService::requeryConnections();
    const std::vector<Sent> sent = network.take();
    const proto::RequestFileExistanceMessage* request = lastRequest(sent);
    return request != nullptr && request->files_size() == 1 && request->files(0).forced();
  }
};

TEST_F(CompletingTest, AReceivedFileBecomesTheLocalCopyInItsFolder) {
  requestReport();
  content_test::sqlExec(dbPath(), "INSERT INTO overallsize(size) VALUES(900)");
  const std::string received = postReceipt(peerId(1), "F", kContent);
  EXPECT_EQ(continueSync(), std::vector<std::string>{"F"});
  EXPECT_FALSE(exists(received));
  const std::string copy = dir() + "/Inbox/report.pdf";
  EXPECT_EQ(readFile(copy), kContent);
  struct stat status {};
  ASSERT_EQ(::stat(copy.c_str(), &status), 0);
  EXPECT_EQ(
      sqlRows(dbPath(), "SELECT path, state, hash, localmtime, globaltime, localtime FROM files"),
      (Rows{{"Inbox/report.pdf", "1", "0", std::to_string(int64_t{status.st_mtime} * 1000), "4242",
             "4343"}}));
  EXPECT_EQ(sqlRows(dbPath(), "SELECT size FROM overallsize"), (Rows{{"900"}}));
  // Completing is no change of metadata: nobody is notified.
  for (const Sent& sent : network.take()) {
    EXPECT_NE(sent.type, trellisproto::MSG_NOTIFY_UPDATED_METADATA);
  }
}

TEST_F(CompletingTest, ATakenNameGivesTheNextFreeOne) {
  content_test::SeedFile held;
  held.id = "HELD";
  held.path = "Inbox/report.pdf";
  held.name = "report.pdf";
  held.state = FileState::Local;
  seedRow(held);
  writeFile(dir() + "/Inbox/report.pdf", "held copy");
  writeFile(dir() + "/Inbox/report - 1.pdf", "put there by the user");
  requestReport();
  postReceipt(peerId(1), "F", kContent);
  EXPECT_EQ(continueSync(), std::vector<std::string>{"F"});
  EXPECT_EQ(readFile(dir() + "/Inbox/report.pdf"), "held copy");
  EXPECT_EQ(readFile(dir() + "/Inbox/report - 1.pdf"), "put there by the user");
  EXPECT_EQ(readFile(dir() + "/Inbox/report - 2.pdf"), kContent);
}

// The changes made on disk while a download completes, in order.
std::vector<std::pair<FileSystemChange, std::string>>& diskChanges() {
  static std::vector<std::pair<FileSystemChange, std::string>> changes;
  return changes;
}

// A power loss must not leave the committed Local row without its copy: the
// folder that received the file's new name is synced right after the move,
// before the journal's commit mark, which COMMIT follows.
TEST_F(CompletingTest, TheNewNameReachesTheDiskBeforeCommit) {
  requestReport({"Folder/Work"});
  postReceipt(peerId(1), "F", kContent);
  diskChanges().clear();
  setFileChangeObserverForTesting([](FileSystemChange change, const std::string& path) {
    diskChanges().emplace_back(change, path);
  });
  EXPECT_EQ(continueSync(), std::vector<std::string>{"F"});
  setFileChangeObserverForTesting(nullptr);

  const auto& changes = diskChanges();
  const auto moved = std::find(changes.begin(), changes.end(),
                               std::pair{FileSystemChange::Rename, dir() + "/Work/report.pdf"});
  ASSERT_NE(moved, changes.end());
  ASSERT_NE(moved + 1, changes.end());
  EXPECT_EQ(moved[1], (std::pair{FileSystemChange::SyncDirectory, dir() + "/Work"}));
  const auto commitMark =
      std::find(moved, changes.end(), std::pair{FileSystemChange::Write, changeJournalPath(dir())});
  EXPECT_NE(commitMark, changes.end());
  EXPECT_GT(commitMark, moved + 1);
}

// A process killed after the received file was moved into its folder but
// before COMMIT: the next configure puts the file back at its temporary
// name, which no receipt owns any more, so it is deleted there and the row
// stays Pending, to be fetched again. A file of such a name put back
// anywhere else (a host's source of an added file, say) stays.
TEST_F(CompletingTest, AReceivedFileWhosePlacingDidNotCommitDoesNotStayInTheIncomingDirectory) {
  requestReport();
  network.setIncomingDirectory(root / "incoming/");
  const std::string received =
      writeFile(root / "incoming/0123456789ABCDEF0123456789ABCDEF.tmp", kContent);
  const std::string copy = dir() + "/Inbox/report.pdf";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Dies right after the move, the way SIGKILL would: nothing more runs.
    setFileChangeObserverForTesting([](FileSystemChange change, const std::string& path) {
      if (change == FileSystemChange::SyncDirectory && path.ends_with("/Inbox")) ::_exit(42);
    });
    completeDownload(store(), "F", received, kMtime);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
  ASSERT_TRUE(exists(copy));
  ASSERT_FALSE(exists(received));

  ASSERT_TRUE(store().configure(root.path(), "acct", root / "tmp", {}, {}, {}, INT64_MAX,
                                kAutoDownloadLimit));
  EXPECT_FALSE(exists(received));
  EXPECT_FALSE(exists(copy));
  EXPECT_EQ(sqlRows(dbPath(), "SELECT path, state FROM files"), (Rows{{"", "2"}}));
  EXPECT_EQ(log.count(TRELLIS_LOG_VERBOSE, "whose placing did not commit"), 1u);

  const std::string elsewhere =
      writeFile(root / "host/0123456789ABCDEF0123456789ABCDEF.tmp", "the host's");
  removeReceivedFilesPutBack({elsewhere});
  EXPECT_EQ(readFile(elsewhere), "the host's");
}

TEST_F(CompletingTest, TheFolderAtReceiptTimeIsUsed) {
  requestReport({"Folder/Inbox"});
  sqlExec(dbPath(), "UPDATE filelabels SET label = 'Folder/Work/2013' WHERE id = 'F'");
  postReceipt(peerId(1), "F", kContent);
  EXPECT_EQ(continueSync(), std::vector<std::string>{"F"});
  EXPECT_EQ(readFile(dir() + "/Work/2013/report.pdf"), kContent);
  EXPECT_EQ(sqlRows(dbPath(), "SELECT path FROM files"), (Rows{{"Work/2013/report.pdf"}}));
}

// Requested twice (a goodbye emptied the window meanwhile): the first copy
// completes the file, the second finds it Local and is deleted; the host
// hears of both.
// A goodbye no longer has a file asked for twice (only the gone peer's
// requests leave the window); a copy that arrives once its row is no longer
// Pending (it came another way) is deleted and still reported.
TEST_F(CompletingTest, ACopyForARowNoLongerPendingIsDeletedAndStillReported) {
  requestReport();
  postGoodbye(peerId(2));
  continueSync();
  network.take();
  postOffer(peerId(1), {"F"});
  continueSync();
  ASSERT_TRUE(requestedIds(network.take()).empty());
  content_test::writeFile(dir() + "/Inbox/report.pdf", kContent);
  content_test::sqlExec(dbPath(),
                        "UPDATE files SET state = 1, path = 'Inbox/report.pdf' WHERE id = 'F'");
  const std::string copy = postReceipt(peerId(1), "F", "other");
  EXPECT_EQ(continueSync(), std::vector<std::string>{"F"});
  EXPECT_FALSE(exists(copy));
  EXPECT_EQ(readFile(dir() + "/Inbox/report.pdf"), kContent);
  EXPECT_EQ(content_test::listTree(dir() + "/Inbox"), std::vector<std::string>{"report.pdf"});
}

TEST_F(CompletingTest, AFailedReceiptAddsNothing) {
  requestReport();
  sync().forceDownload({"F"});
  network.take();
  postFailedReceipt(peerId(1), "F");
  EXPECT_TRUE(continueSync().empty());
  EXPECT_EQ(fileState("F"), "2");
  EXPECT_TRUE(forcedInNextRequest());
}

// Receipts that must not become the row's content: each deletes the file,
// leaves the row Pending, reports nothing and keeps the forced mark.
TEST_F(CompletingTest, ReceiptsThatCannotBeTheRowsVersionAreRefused) {
  struct Case {
    const char* what;
    std::function<void()> before;  // after the request
    ClientId from;
    std::string content;
    const char* error;  // a fragment of the one Error line
  } cases[] = {
      {"not requested from that peer", nullptr, peerId(2), kContent,
       "not requested from that peer"},
      {"an older version", [this] { sqlExec(dbPath(), "UPDATE files SET mtime = 8000"); },
       peerId(1), kContent, "version 7000 was asked for"},
      {"cut short", nullptr, peerId(1), "hell", "4 bytes received"},
      {"too long", nullptr, peerId(1), "hello!", "6 bytes received"},
      // A regular file where the folder's directory goes fails the move,
      // also for root.
      {"the move fails",
       [this] {
         sqlExec(dbPath(), "UPDATE filelabels SET label = 'Folder/Work' WHERE id = 'F'");
         writeFile(dir() + "/Work", "not a directory");
       },
       peerId(1), kContent, "cannot move"},
  };
  for (const Case& c : cases) {
    sqlExec(dbPath(), "DELETE FROM files; DELETE FROM filelabels");
    requestReport({"Folder/Inbox"});
    sync().forceDownload({"F"});
    network.take();
    if (c.before) c.before();
    log.clear();
    const std::string received = postReceipt(c.from, "F", c.content);
    EXPECT_TRUE(continueSync().empty()) << c.what;
    EXPECT_FALSE(exists(received)) << c.what;
    EXPECT_EQ(fileState("F"), "2") << c.what;
    EXPECT_EQ(log.count(TRELLIS_LOG_ERROR), 1u) << c.what;
    EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, c.error), 1u) << c.what;
    EXPECT_TRUE(forcedInNextRequest()) << c.what;
    EXPECT_FALSE(exists(dir() + "/Inbox/report.pdf")) << c.what;
    // The record of a refused receipt is used up; the unasked one is not.
    postGoodbye(peerId(1));
    postWelcome(peerId(1));
    continueSync();
    network.take();
  }
}

// A peer's records go at its goodbye: what it sends afterwards was not
// asked of its new link.
TEST_F(CompletingTest, AGoodbyeForgetsTheFilesRequestedFromThePeer) {
  requestReport();
  postGoodbye(peerId(1));
  postWelcome(peerId(1));
  continueSync();
  network.take();
  postReceipt(peerId(1), "F", kContent);
  EXPECT_TRUE(continueSync().empty());
  EXPECT_EQ(fileState("F"), "2");
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "not requested from that peer"), 1u);
}

}  // namespace
