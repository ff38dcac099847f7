// Recovery of operations cut off by a crash: the change journal decides,
// from the rows that survived, whether an operation committed, and puts back
// what it moved when it did not.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/trellis.h"
#include "content/change_journal.h"
#include "content/content_store.h"
#include "content/journal_recovery.h"
#include "content/set_aside.h"
#include "crash/child_process.h"
#include "crash/kill_points.h"
#include "crash/store_state.h"
#include "support/content_fixture.h"
#include "sync/metadata_merge.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"

using namespace content_test;
using trellisproto::proto::UpdatedMetadataMessage;

using namespace trellis::foundation;

using namespace trellis::content;

using namespace trellis::sync;

namespace {

constexpr uint32_t kNow = 1'700'000'000;

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure();
    trellis_getOverallSize();  // creates the database
  }

  void configure() {
    trellis_configure(root.path().c_str(), "acct", (root / "tmp").c_str(), 0, nullptr, 0, nullptr,
                      0, nullptr, int64_t{1} << 40, 0, 10000);
  }
  std::string dir() const { return root / "acct"; }
  std::string db() const { return dir() + "/.trellis"; }
  std::string journal() const { return changeJournalPath(dir()); }

  // Adds files (name, contents) in one call; their ids in order.
  std::vector<std::string> add(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> paths, names, extensions(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      paths.push_back(writeFile(root / ("incoming/" + std::to_string(i)), files[i].second));
      names.push_back(files[i].first);
    }
    std::vector<const char*> p, n, e;
    for (size_t i = 0; i < files.size(); ++i) {
      p.push_back(paths[i].c_str());
      n.push_back(names[i].c_str());
      e.push_back(extensions[i].c_str());
    }
    const auto count = static_cast<int32_t>(files.size());
    FileInfoArray added = trellis_addFiles(count, p.data(), count, n.data(), count, e.data());
    std::vector<std::string> ids;
    for (int32_t i = 0; i < added.count; ++i) ids.emplace_back(added.items[i].id);
    releaseFileInfoArray(added.count, added.items);
    return ids;
  }

  // The steps `operation` takes and the steps at which it commits, counted
  // in a child on a copy of the store (files outside it, such as the sources
  // of added files, are the same files).
  std::vector<int64_t> countSteps(const std::function<void()>& operation) {
    const std::string copy = root / "counted";
    crash::copyTree(dir(), copy + "/acct");
    const crash::ChildOutcome outcome = crash::runInChild([&](const auto& report) {
      trellis_configure(copy.c_str(), "acct", (copy + "/tmp").c_str(), 0, nullptr, 0, nullptr, 0,
                        nullptr, int64_t{1} << 40, 0, 10000);
      crash::installKillPoints();
      crash::armKillPoints(0);
      operation();
      report(crash::disarmKillPoints());
      for (const int64_t step : crash::commitSteps()) report(step);
      return 0;
    });
    std::filesystem::remove_all(copy);
    return outcome.values;
  }

  // Runs `operation` in a child that is killed right before step `step`.
  void killBefore(int64_t step, const std::function<void()>& operation) {
    const crash::ChildOutcome outcome = crash::runInChild([&](const auto&) {
      crash::installKillPoints();
      crash::armKillPoints(step);
      operation();
      return 0;
    });
    ASSERT_TRUE(outcome.killed);
  }

  std::vector<std::string> rows() const {
    std::vector<std::string> lines;
    for (const auto& row : sqlRows(db(), "SELECT id, path, state FROM files ORDER BY id")) {
      lines.push_back(row[0] + " " + row[1] + " " + row[2]);
    }
    return lines;
  }

  ScratchDir root;
  FixedClock clock{kNow};
  CapturedLog log;
};

UpdatedMetadataMessage peerAnswer() {
  UpdatedMetadataMessage message;
  message.set_database_id("PEER");
  message.set_time(int64_t{kNow} * 1000);
  return message;
}

void addElement(UpdatedMetadataMessage& message, const std::string& id, const std::string& name,
                const std::string& dbPath, int64_t mtimeDelta) {
  const Rows row =
      sqlRows(dbPath, "SELECT size, ftime, mtime, globaltime FROM files WHERE id = '" + id + "'");
  auto* file = message.add_files();
  file->set_id(id);
  file->set_name(name);
  file->set_extension("txt");
  file->set_size(std::stoull(row[0][0]));
  file->set_ftime(std::stoull(row[0][1]));
  file->set_mtime(std::stoull(row[0][2]) + static_cast<uint64_t>(mtimeDelta));
  file->set_globaltime(std::stoull(row[0][3]) + 10'000);
  file->set_expired(false);
  file->add_labels("Folder/Inbox");
}

// The fault the journal mends: a merge that set beta's replaced copy aside
// and moved alpha, renamed, onto beta's freed name, cut off before COMMIT.
// The set-aside recovery alone saw beta's row Local at a path where a file
// lay, unlinked beta's copy and took alpha's for beta's new version.
TEST_F(RecoveryTest, MergeCutOffBeforeCommitPutsBothCopiesBack) {
  const std::vector<std::string> ids =
      add({{"alpha.txt", "alpha contents"}, {"beta.txt", "beta contents"}});
  const std::vector<std::string> before = rows();
  UpdatedMetadataMessage message = peerAnswer();
  addElement(message, ids[1], "beta.txt", db(), 1000);  // replaced: set aside
  addElement(message, ids[0], "beta.txt", db(), 0);     // renamed onto the freed name
  const auto merge = [&] { mergeUpdatedMetadata(ContentStore::instance(), message); };
  const std::vector<int64_t> steps = countSteps(merge);
  ASSERT_EQ(steps.size(), 2u);  // the steps, and the one COMMIT

  killBefore(steps[1], merge);  // every file change made, COMMIT not
  EXPECT_EQ(readFile(dir() + "/Inbox/beta.txt"), "alpha contents");
  ASSERT_TRUE(exists(setAsidePath(dir(), ids[1])));

  configure();
  EXPECT_EQ(readFile(dir() + "/Inbox/alpha.txt"), "alpha contents");
  EXPECT_EQ(readFile(dir() + "/Inbox/beta.txt"), "beta contents");
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(listTree(dir()),
            (std::vector<std::string>{".trellis", "Inbox", "Inbox/alpha.txt", "Inbox/beta.txt"}));
  EXPECT_TRUE(log.errors().empty());
}

// Cut off after COMMIT, before the set-aside copies were unlinked and the
// journal removed: the rows show the committed facts, so the copies go.
TEST_F(RecoveryTest, OperationCutOffAfterCommitIsFinished) {
  const std::vector<std::string> ids = add({{"a.txt", "aaa"}, {"b.txt", "bbb"}});
  std::vector<const char*> texts{ids[0].c_str(), ids[1].c_str()};
  const auto unload = [&] { trellis_forceUnload(2, texts.data()); };
  const std::vector<int64_t> steps = countSteps(unload);
  ASSERT_EQ(steps.size(), 2u);

  killBefore(steps[1] + 1, unload);
  ASSERT_TRUE(exists(journal()));
  ASSERT_TRUE(exists(setAsidePath(dir(), ids[0])));
  configure();
  EXPECT_EQ(sqlRows(db(), "SELECT path, state FROM files ORDER BY path"),
            (Rows{{"Inbox/a.txt", "3"}, {"Inbox/b.txt", "3"}}));
  EXPECT_EQ(listTree(dir()), (std::vector<std::string>{".trellis", "Inbox"}));
  EXPECT_TRUE(log.errors().empty());
}

// Killed again and again while it recovers, the recovery still ends in the
// state before the operation.
TEST_F(RecoveryTest, RecoveryCutOffAtAnyStepCanRunAgain) {
  const std::vector<std::string> ids = add({{"a.txt", "aaa"}, {"b.txt", "bbb"}, {"c.txt", "ccc"}});
  const std::vector<std::string> before = rows();
  std::vector<const char*> texts{ids[0].c_str(), ids[1].c_str(), ids[2].c_str()};
  const char* folder[] = {"Folder/Elsewhere"};
  std::vector<StringArray> lists(3, StringArray{1, const_cast<char**>(folder)});
  const auto relabel = [&] { trellis_setFilesLabels(3, texts.data(), 3, lists.data()); };
  const std::vector<int64_t> steps = countSteps(relabel);
  ASSERT_EQ(steps.size(), 2u);
  killBefore(steps[1], relabel);

  for (int64_t step = 1;; ++step) {
    const crash::ChildOutcome outcome = crash::runInChild([&](const auto&) {
      crash::installKillPoints();
      crash::armKillPoints(step);
      configure();
      return 0;
    });
    if (!outcome.killed) break;
  }
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(listTree(dir()),
            (std::vector<std::string>{".trellis", "Elsewhere", "Inbox", "Inbox/a.txt",
                                      "Inbox/b.txt", "Inbox/c.txt"}));
}

// A copy that cannot go back (a file now lies at its old path) stays where
// it is, and its change stays in the journal until a later configure can
// undo it.
TEST_F(RecoveryTest, ChangeThatCannotBeUndoneWaitsForTheNextConfigure) {
  const std::vector<std::string> ids = add({{"a.txt", "aaa"}, {"b.txt", "bbb"}});
  const std::vector<std::string> before = rows();
  std::vector<const char*> texts{ids[0].c_str(), ids[1].c_str()};
  const auto relabel = [&] { trellis_addLabel(2, texts.data(), "Folder/Work"); };
  const std::vector<int64_t> steps = countSteps(relabel);
  killBefore(steps.at(1), relabel);
  writeFile(dir() + "/Inbox/a.txt", "a newcomer");

  configure();
  EXPECT_EQ(readFile(dir() + "/Work/a.txt"), "aaa");
  EXPECT_EQ(readFile(dir() + "/Inbox/b.txt"), "bbb");
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].find("Could not undo 1 file changes"), std::string::npos);
  EXPECT_TRUE(exists(journal()));
  EXPECT_EQ(rows(), before);

  // Once the way is free, the next configure puts the copy back.
  std::filesystem::rename(dir() + "/Inbox/a.txt", root / "newcomer");
  log.clear();
  configure();
  EXPECT_EQ(readFile(dir() + "/Inbox/a.txt"), "aaa");
  EXPECT_FALSE(exists(journal()));
  EXPECT_TRUE(log.errors().empty());
}

// The journal is text with every name escaped: spaces, line feeds, tabs and
// percent signs in the paths of the host's files come back exactly.
TEST_F(RecoveryTest, AnyNameGoesBackToItsSource) {
  const std::vector<std::string> sources = {
      root / "in coming/a b%20c.txt", root / "in coming/line\nfeed\ttab", root / "in coming/%%"};
  const auto writeSources = [&] {
    for (size_t i = 0; i < sources.size(); ++i) writeFile(sources[i], std::to_string(i + 1));
  };
  std::vector<const char*> paths, names, extensions;
  const std::vector<std::string> nameTexts = {"a b%20c.txt", "line\nfeed", "%"};
  for (size_t i = 0; i < sources.size(); ++i) {
    paths.push_back(sources[i].c_str());
    names.push_back(nameTexts[i].c_str());
    extensions.push_back("");
  }
  const auto adding = [&] {
    FileInfoArray added = trellis_addFiles(3, paths.data(), 3, names.data(), 3, extensions.data());
    releaseFileInfoArray(added.count, added.items);
  };
  writeSources();
  const std::vector<int64_t> steps = countSteps(adding);  // takes the sources
  writeSources();
  killBefore(steps.at(1), adding);
  ASSERT_FALSE(exists(sources[0]));
  configure();
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(readFile(sources[i]), std::to_string(i + 1)) << sources[i];
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(exists(journal()));
}

// A failed operation that cannot undo a move keeps its journal, marked as
// rolled back; the next configure finishes the undo whatever the rows say by
// then.
TEST_F(RecoveryTest, FailedOperationLeavesWhatItCouldNotUndoToTheNextConfigure) {
  const std::vector<std::string> ids = add({{"a.txt", "aaa"}});
  const std::string copy = dir() + "/Inbox/a.txt";
  EXPECT_FALSE(ContentStore::instance().runWrite("Moving", [&](Database&, WriteTransaction& tx) {
    ASSERT_TRUE(tx.moveFile(ids[0], copy, dir() + "/Work/a.txt"));
    writeFile(copy, "in the way");
    throw DatabaseError("injected");
  }));
  EXPECT_EQ(log.errors().size(), 2u);  // the failure, and the change not undone
  EXPECT_EQ(readFile(dir() + "/Work/a.txt"), "aaa");
  ASSERT_TRUE(exists(journal()));
  EXPECT_NE(readFile(journal()).find("rolled-back\n"), std::string::npos);

  // Another operation in between neither undoes nor drops it.
  const std::vector<std::string> more = add({{"b.txt", "bbb"}});
  EXPECT_TRUE(exists(journal()));

  std::filesystem::remove(copy);
  log.clear();
  configure();
  EXPECT_EQ(readFile(copy), "aaa");
  EXPECT_EQ(readFile(dir() + "/Inbox/b.txt"), "bbb");
  EXPECT_FALSE(exists(journal()));
  EXPECT_TRUE(log.errors().empty());
}

// Undoing newest first: an older change that shares a path with a change
// that cannot be undone is kept as well, untried.
TEST(UndoFileChanges, AChangeThatCannotBeUndoneHoldsBackOlderOnesOnItsPaths) {
  ScratchDir root;
  const std::string a = writeFile(root / "a", "x");
  const std::string b = root / "b";
  const std::string c = root / "c";
  FileIdentity identity;
  ASSERT_TRUE(getFileIdentity(a, identity));
  std::filesystem::rename(a, c);
  writeFile(b, "in the way");
  const std::vector<FileChange> changes = {
      {FileChangeKind::Move, "X", a, b, identity},
      {FileChangeKind::Move, "X", b, c, identity},
  };
  UndoBarrier barrier;
  const UndoOutcome outcome = undoFileChanges(changes, barrier);
  EXPECT_EQ(outcome.kept.size(), 2u);
  EXPECT_EQ(outcome.undone, 0u);
  EXPECT_NE(outcome.failure.find("something lies there"), std::string::npos);
  EXPECT_EQ(readFile(c), "x");
  EXPECT_FALSE(exists(a));
}

// Lines a crash cut off, and lines no transaction wrote (such as a change
// that would have put a file outside the database directory), are passed
// over; the sound ones are undone.
TEST_F(RecoveryTest, OnlySoundJournalLinesAreUndone) {
  const std::vector<std::string> ids = add({{"a.txt", "aaa"}});
  FileIdentity identity;
  ASSERT_TRUE(getFileIdentity(dir() + "/Inbox/a.txt", identity));
  const std::string identityWords =
      std::to_string(identity.device) + " " + std::to_string(identity.inode);
  writeFile(journal(),
            "begin\n"
            "move =X " +
                identityWords + " =" + root.path() +
                "/stolen @Inbox/a.txt\n"
                "garbage line\n"
                "move =X " +
                identityWords + " @Inbox/other =" + root.path() +
                "/x\n"
                "move =X " +
                identityWords + " @Inbox/b.txt @Inbox/a");
  configure();
  // The copy came from a source outside, as an added file does.
  EXPECT_EQ(readFile(root / "stolen"), "aaa");
  EXPECT_FALSE(exists(root / "x"));
  EXPECT_FALSE(exists(journal()));
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].find("2 unreadable lines"), std::string::npos);
}

}  // namespace
