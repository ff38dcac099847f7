// Changes made to the content folder outside the library: edited, removed and
// reappearing copies, paths given by the host, and rows that share a path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "storage_fixture.h"

using namespace storage_test;

using namespace trellis::content;

namespace {

constexpr int64_t kOldStamp = kNowMs - kDayMs;

bool check(const std::vector<std::string>& paths) {
  std::vector<const char*> texts;
  for (const std::string& path : paths) texts.push_back(path.c_str());
  return trellis_checkIfExternallyModified(static_cast<int32_t>(texts.size()), texts.data());
}

TEST_F(StorageTest, FullCheckRecordsEditedRemovedAndReappearingCopies) {
  configure();
  add(Row("EDITED", "Inbox/edited.txt", 5).withCopy());
  add(Row("REMOVED", "Inbox/removed.txt", 3).withCopy());
  add(Row("SAME", "Inbox/same.txt", 2).withCopy());
  add(Row("BACK", "Work/back.txt", 4).inState(FileState::Unloaded));
  add(Row("ABSENT", "Inbox/absent.txt", 8).inState(FileState::Unloaded));
  setOverall(5 + 3 + 2);

  writeCopy("Inbox/edited.txt", "edited!!!", kCopyMtimeSeconds + 100);
  std::filesystem::remove(abs("Inbox/removed.txt"));
  writeCopy("Inbox/same.txt", "ab");  // new content, same modification time: not seen
  writeCopy("Work/back.txt", "back!!", kCopyMtimeSeconds + 7);

  EXPECT_TRUE(check({}));
  EXPECT_EQ(hooks.notifications(), 1);
  EXPECT_EQ(hooks.requeries(), 0);

  const std::string now = std::to_string(kNowMs);
  const int64_t editedMs = (kCopyMtimeSeconds + 100) * 1000;
  EXPECT_EQ(state("EDITED"), kLocal);
  EXPECT_EQ(column("EDITED", "size"), "9");
  EXPECT_EQ(column("EDITED", "mtime"), std::to_string(editedMs));
  EXPECT_EQ(column("EDITED", "localmtime"), std::to_string(editedMs));
  EXPECT_EQ(column("EDITED", "hash"), "0");
  EXPECT_EQ(column("EDITED", "globaltime"), now);
  EXPECT_EQ(column("EDITED", "localtime"), now);
  EXPECT_EQ(column("EDITED", "path"), "Inbox/edited.txt");
  const std::vector<std::string> messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Modified: " + abs("Inbox/edited.txt") + " " + std::to_string(editedMs) +
                          " != " + std::to_string(kCopyMtimeSeconds * 1000)),
            messages.end());

  EXPECT_EQ(state("REMOVED"), kUnloaded);
  EXPECT_EQ(column("REMOVED", "path"), "Inbox/removed.txt");
  EXPECT_EQ(column("REMOVED", "globaltime"), now);

  EXPECT_EQ(state("BACK"), kLocal);
  EXPECT_EQ(column("BACK", "size"), "6");
  EXPECT_EQ(column("BACK", "localmtime"), std::to_string((kCopyMtimeSeconds + 7) * 1000));
  EXPECT_EQ(column("BACK", "globaltime"), now);

  EXPECT_EQ(column("SAME", "globaltime"), std::to_string(kOldStamp));
  EXPECT_EQ(state("ABSENT"), kUnloaded);
  EXPECT_EQ(column("ABSENT", "globaltime"), std::to_string(kOldStamp));

  // 10 - 5 + 9 (edited) - 3 (removed) + 6 (back; nothing subtracted)
  EXPECT_EQ(overall(), 17);

  // Everything is in line now.
  EXPECT_FALSE(check({}));
  EXPECT_EQ(hooks.notifications(), 1);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(StorageTest, GivenPathsCheckOnlyTheirRows) {
  configure();
  add(Row("A", "Inbox/a", 1).withCopy());
  add(Row("B", "Inbox/b", 1).withCopy());
  // A Pending row's path may hold someone else's file: it is never adopted.
  add(Row("P", "Inbox/p", 1).inState(FileState::Pending));
  setOverall(3);
  std::filesystem::remove(abs("Inbox/a"));
  std::filesystem::remove(abs("Inbox/b"));
  writeCopy("Inbox/p", "stranger");
  writeCopy("Inbox/untracked", "u");
  const std::string outside = writeFile(root / "outside/a", "o");

  EXPECT_FALSE(check({abs("Inbox/untracked"), abs("Inbox/p"), outside, dir(), abs("Inbox/zz")}));
  EXPECT_EQ(hooks.notifications(), 0);
  EXPECT_EQ(state("A"), kLocal);
  EXPECT_EQ(state("P"), kPending);

  EXPECT_TRUE(check({abs("Inbox/a")}));
  EXPECT_EQ(state("A"), kUnloaded);
  EXPECT_EQ(state("B"), kLocal);
  EXPECT_EQ(overall(), 2);
  EXPECT_EQ(hooks.notifications(), 1);
}

TEST_F(StorageTest, NothingToCheckSendsNoNotification) {
  configure();
  add(Row("P", "Inbox/p", 1).inState(FileState::Pending));
  add(Row("E", "", 1).inState(FileState::Expired));
  EXPECT_FALSE(check({}));
  EXPECT_EQ(hooks.notifications(), 0);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(StorageTest, OnlyRegularFilesCountAsCopies) {
  configure();
  const std::string secret = writeFile(root / "elsewhere/secret", "not content");
  add(Row("LINKED", "Inbox/linked", 3).inState(FileState::Unloaded));
  std::filesystem::create_directories(abs("Inbox"));
  ASSERT_EQ(::symlink(secret.c_str(), abs("Inbox/linked").c_str()), 0);
  add(Row("DIR", "Inbox/dir", 3).withCopy());
  setOverall(3);
  std::filesystem::remove(abs("Inbox/dir"));
  std::filesystem::create_directories(abs("Inbox/dir"));

  EXPECT_TRUE(check({}));
  EXPECT_EQ(state("LINKED"), kUnloaded);  // a link is not adopted
  EXPECT_EQ(state("DIR"), kUnloaded);     // a directory is no copy
  EXPECT_EQ(overall(), 0);
  EXPECT_TRUE(exists(abs("Inbox/dir")));
}

// An Unloaded row and a Local row at one path: the file there is the Local
// row's copy. A Pending row does not hold its path, so a new file takes it;
// unloading the Pending row then leaves two rows at one path.
TEST_F(StorageTest, UnloadedRowNeverAdoptsALocalRowsCopy) {
  configure();
  add(Row("OLD", "Inbox/report.pdf", 2).inState(FileState::Pending));
  setOverall(2);
  const std::string source = writeFile(root / "incoming/report.pdf", "fresh");
  char* added = trellis_addFile(source.c_str(), "report.pdf", "");
  const std::string id = added;
  releaseString(added);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(column(id, "path"), "Inbox/report.pdf");
  const char* ids[] = {"OLD"};
  trellis_forceUnload(1, ids);
  ASSERT_EQ(state("OLD"), kUnloaded);
  ASSERT_EQ(overall(), 5);
  hooks.reset();

  EXPECT_FALSE(check({}));
  EXPECT_EQ(state(id), kLocal);
  EXPECT_EQ(state("OLD"), kUnloaded);
  EXPECT_EQ(readFile(abs("Inbox/report.pdf")), "fresh");
  EXPECT_EQ(hooks.notifications(), 0);

  // A lookup by path finds the Local row, whichever row comes first.
  writeCopy("Inbox/report.pdf", "edited", kCopyMtimeSeconds);
  EXPECT_TRUE(check({abs("Inbox/report.pdf")}));
  EXPECT_EQ(column(id, "size"), "6");
  EXPECT_EQ(state("OLD"), kUnloaded);
  EXPECT_EQ(overall(), 6);

  // Once the Local row has lost its copy, a file put back there goes to one
  // row only.
  const char* newId[] = {id.c_str()};
  trellis_forceUnload(1, newId);
  EXPECT_FALSE(exists(abs("Inbox/report.pdf")));
  writeCopy("Inbox/report.pdf", "again");
  EXPECT_TRUE(check({}));
  EXPECT_EQ(state(id) + state("OLD"), kLocal + kUnloaded);
  EXPECT_EQ(overall(), 5);
}

}  // namespace
