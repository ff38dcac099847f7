// Serving a requested file, and putting a received one into its folder.
#include "sync/file_transfers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "content/change_journal.h"
#include "content/write_transaction.h"
#include "foundation/files.h"
#include "support/platform_override.h"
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
  {
    FileChangeWatch watch([](FileSystemChange change, const std::string& path) {
      diskChanges().emplace_back(change, path);
    });
    EXPECT_EQ(continueSync(), std::vector<std::string>{"F"});
  }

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
    FileChangeWatch dies([](FileSystemChange change, const std::string& path) {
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

// Receipts queued one behind the other are placed together.
class GroupedCompletionTest : public TransferTest {
 protected:
  struct File {
    std::string id;
    std::string name;
    std::string folder;
    std::string content;
  };

  void SetUp() override {
    TransferTest::SetUp();
    connect({{peerId(1), {}}});
  }

  // Pending rows for the files, all requested from peer 1.
  void request(const std::vector<File>& files) {
    std::vector<std::string> ids;
    for (const File& file : files) {
      content_test::SeedFile row;
      row.id = file.id;
      row.name = file.name;
      row.extension = extensionOf(file.name);
      row.size = static_cast<int64_t>(file.content.size());
      row.state = FileState::Pending;
      row.mtime = kMtime;
      row.labels = {file.folder};
      seedRow(row);
      ids.push_back(file.id);
    }
    SyncService::requeryConnections();
    postOffer(peerId(1), ids);
    continueSync();
    std::vector<std::string> requested = requestedIds(network.take());
    std::sort(requested.begin(), requested.end());
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(requested, ids);
  }

  static std::string extensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
  }
};

// What the file layer did and when COMMIT ran, in order.
struct Step {
  FileSystemChange change;
  std::string path;  // "COMMIT" for a commit
  bool operator==(const Step&) const = default;
};
std::vector<Step>& steps() {
  static std::vector<Step> recorded;
  return recorded;
}
std::optional<FileChangeWatch>& stepWatch() {
  static std::optional<FileChangeWatch> watch;
  return watch;
}
void recordSteps() {
  steps().clear();
  stepWatch().emplace([](FileSystemChange change, const std::string& path) {
    steps().push_back({change, path});
  });
  setCommitObserverForTesting([](const std::string&) {
    steps().push_back({FileSystemChange::Write, "COMMIT"});
  });
}
void stopRecordingSteps() {
  stepWatch().reset();
  setCommitObserverForTesting(nullptr);
}

// One transaction per run of receipts: the journal synced once before the
// first move and once for its commit mark, every move made after the first
// sync, each folder synced once after the moves, then the commit mark, then
// COMMIT. Two files of one name in one folder get two names; a refused file
// changes nothing; another record ends the run, and the ids reach the host
// in queue order.
TEST_F(GroupedCompletionTest, ReceiptsInARowArePlacedInOneTransaction) {
  request({{"A", "photo.jpg", "Folder/Inbox", "aaaa"},
           {"B", "photo.jpg", "Folder/Inbox", "bbbbb"},
           {"C", "c.txt", "Folder/Work", "cc"},
           {"D", "d.txt", "Folder/Inbox", "dddd"},
           {"E", "e.txt", "Folder/Work", "eeeeee"}});
  const std::string a = postReceipt(peerId(1), "A", "aaaa");
  const std::string d = postReceipt(peerId(1), "D", "too long for its row");
  postReceipt(peerId(1), "B", "bbbbb");
  postReceipt(peerId(1), "C", "cc");
  post(peerId(1), trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES,
       std::make_unique<proto::NotifyFinishedDownloadFilesMessage>());
  postReceipt(peerId(1), "E", "eeeeee");
  recordSteps();
  EXPECT_EQ(continueSync(), (std::vector<std::string>{"A", "B", "C", "E"}));
  stopRecordingSteps();

  EXPECT_EQ(readFile(dir() + "/Inbox/photo.jpg"), "aaaa");
  EXPECT_EQ(readFile(dir() + "/Inbox/photo - 1.jpg"), "bbbbb");
  EXPECT_EQ(readFile(dir() + "/Work/c.txt"), "cc");
  EXPECT_EQ(readFile(dir() + "/Work/e.txt"), "eeeeee");
  EXPECT_EQ(sqlRows(dbPath(), "SELECT id, path, state FROM files ORDER BY id"),
            (Rows{{"A", "Inbox/photo.jpg", "1"},
                  {"B", "Inbox/photo - 1.jpg", "1"},
                  {"C", "Work/c.txt", "1"},
                  {"D", "", "2"},
                  {"E", "Work/e.txt", "1"}}));
  EXPECT_FALSE(exists(a));
  EXPECT_FALSE(exists(d));
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR), 1u);
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "Refused the download of D"), 1u);

  // The first run (A, D, B, C), up to its COMMIT.
  const std::vector<Step>& all = steps();
  const Step commit{FileSystemChange::Write, "COMMIT"};
  ASSERT_EQ(std::count(all.begin(), all.end(), commit), 2);  // the run, then E alone
  const std::vector<Step> run(all.begin(), std::find(all.begin(), all.end(), commit) + 1);
  const std::string journal = changeJournalPath(dir());
  std::vector<std::string> order;  // one word per step that matters
  for (const Step& step : run) {
    if (step == commit) {
      order.push_back("commit");
    } else if (step.change == FileSystemChange::Sync && step.path == journal) {
      order.push_back("journal");
    } else if (step.change == FileSystemChange::Rename) {
      order.push_back("rename " + step.path.substr(dir().size() + 1));
    } else if (step.change == FileSystemChange::SyncDirectory && step.path != dir()) {
      order.push_back("folder " + step.path.substr(dir().size() + 1));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"journal", "rename Inbox/photo.jpg",
                                             "rename Inbox/photo - 1.jpg", "rename Work/c.txt",
                                             "folder Inbox", "folder Work", "journal", "commit"}));
}

// A file that cannot be placed fails alone: its move is put back, its
// received copy deleted, its row stays Pending and asked for again, and the
// other files of the run are placed.
TEST_F(GroupedCompletionTest, AFileThatCannotBePlacedFailsAloneInItsRun) {
  struct Case {
    const char* what;
    std::function<void()> before;
    const char* error;
  } cases[] = {
      {"its move fails", [this] { writeFile(dir() + "/Work", "not a directory"); }, "cannot move"},
      {"its row cannot be updated",
       [this] {
         sqlExec(dbPath(),
                 "CREATE TRIGGER refuse BEFORE UPDATE OF state ON files WHEN NEW.id = 'B' "
                 "BEGIN SELECT RAISE(ABORT, 'injected'); END");
       },
       "injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    request({{"A", "a.txt", "Folder/Inbox", "aaaa"},
             {"B", "b.txt", "Folder/Work", "bbbbb"},
             {"C", "c.txt", "Folder/Inbox", "cc"}});
    c.before();
    log.clear();
    postReceipt(peerId(1), "A", "aaaa");
    const std::string b = postReceipt(peerId(1), "B", "bbbbb");
    postReceipt(peerId(1), "C", "cc");
    EXPECT_EQ(continueSync(), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(sqlRows(dbPath(), "SELECT id, path, state FROM files ORDER BY id"),
              (Rows{{"A", "Inbox/a.txt", "1"}, {"B", "", "2"}, {"C", "Inbox/c.txt", "1"}}));
    EXPECT_FALSE(exists(b));
    EXPECT_FALSE(exists(dir() + "/Work/b.txt"));
    EXPECT_EQ(log.count(TRELLIS_LOG_ERROR), 1u);
    EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, c.error), 1u);
    EXPECT_EQ(readFile(changeJournalPath(dir())), "");
    // Asked for again with the next request.
    SyncService::requeryConnections();
    const std::vector<Sent> sent = network.take();
    const proto::RequestFileExistanceMessage* again = lastRequest(sent);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->files_size(), 1);
    EXPECT_EQ(again->files(0).file_id(), "B");

    sqlExec(dbPath(), "DROP TRIGGER IF EXISTS refuse; DELETE FROM files; DELETE FROM filelabels");
    std::filesystem::remove_all(dir() + "/Inbox");
    std::filesystem::remove_all(dir() + "/Work");
  }
}

}  // namespace
