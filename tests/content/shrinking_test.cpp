// Shrinking and unshrinking: the quota target, age rules, unloading above the
// quota, copies that cannot be set aside, the purge, unshrinking, expiring a
// label, forced unloads, and crashes around COMMIT.
#include "content/shrinking.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "content/database.h"
#include "storage_fixture.h"

using namespace storage_test;

using namespace trellis::content;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SizeShrinkTarget, TenPercentBelowButNeverMoreThanTenMillion) {
  const struct {
    int64_t maximum;
    int64_t target;
  } cases[] = {
      {50'000'000, 45'000'000},
      {1'000'000'000, 990'000'000},
      {100'000'000, 90'000'000},  // both rules agree
      {100'000'001, 90'000'001},
      {99'999'999, 89'999'999},  // 89,999,999.1 truncated
      {0, 0},
      {-10, -9},  // truncated toward zero
      {kMax, kMax - 10'000'000},
      {kMin, kMin / 10 * 9 - 7},  // no overflow at either end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sizeShrinkTarget(c.maximum), c.target) << c.maximum;
  }
}

TEST(AgeCutoff, AgesThatCannotExpireAnythingGiveNoCutoff) {
  const int64_t now = kNowMs;
  EXPECT_EQ(ageCutoff(now, 86'400), now - kDayMs);
  EXPECT_EQ(ageCutoff(now, 0), now);
  EXPECT_EQ(ageCutoff(now, kNowSeconds), 0);  // exactly the time since 1970
  EXPECT_EQ(ageCutoff(now, kNowSeconds + 1), std::nullopt);
  EXPECT_EQ(ageCutoff(now, -1), std::nullopt);               // would lie in the future
  EXPECT_EQ(ageCutoff(now, kMax / 1000 + 1), std::nullopt);  // milliseconds overflow
  EXPECT_EQ(ageCutoff(now, kMax), std::nullopt);
}

TEST(ExpiredPurgeCutoff, NinetyThreeDaysBeforeNow) {
  EXPECT_EQ(expiredPurgeCutoff(kNowSeconds), (int64_t{kNowSeconds} - 8'035'200) * 1000);
  EXPECT_LT(expiredPurgeCutoff(1000), 0);  // a clock before the retention stays signed
}

// --- Unloading above the quota

TEST_F(StorageTest, QuotaEnforcedOnlyAboveTheMaximumOldestFirst) {
  configure({}, {}, {"Tag/big"}, 1000);
  add(Row("A", "Inbox/a", 400).dated(1).labelled({"Tag/big"}).withCopy());
  add(Row("B", "Inbox/b", 300).inState(FileState::Pending).dated(2).labelled({"Tag/big"}));
  add(Row("C", "Inbox/c", 300).dated(3).labelled({"Tag/big"}).withCopy());
  add(Row("D", "Inbox/d", 5).dated(0).labelled({"Tag/other"}).withCopy());
  setOverall(1000);

  // At the maximum: nothing runs.
  EXPECT_FALSE(trellis_shrink());
  EXPECT_EQ(hooks.requeries(), 0);
  EXPECT_EQ(state("A"), kLocal);

  // One byte more: the oldest file of the size label goes, which brings the
  // size below the target (900).
  setOverall(1001);
  EXPECT_TRUE(trellis_shrink());
  EXPECT_EQ(state("A"), kUnloaded);
  EXPECT_EQ(column("A", "path"), "Inbox/a");  // the name stays reserved
  EXPECT_FALSE(exists(abs("Inbox/a")));
  EXPECT_EQ(state("B"), kPending);
  EXPECT_EQ(state("C"), kLocal);
  EXPECT_EQ(state("D"), kLocal);  // not a size label
  EXPECT_EQ(overall(), 601);
  EXPECT_EQ(hooks.requeries(), 1);
  EXPECT_EQ(hooks.notifications(), 0);
  EXPECT_EQ(column("A", "globaltime"), std::to_string(kNowMs - kDayMs));  // not stamped
  EXPECT_TRUE(setAsideLeftovers().empty());
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(StorageTest, UnloadingContinuesUntilTheTargetAndEveryLabelLosesOne) {
  configure({}, {}, {"Tag/a", "Tag/b"}, 1000);
  add(Row("A1", "Inbox/a1", 100).dated(1).labelled({"Tag/a"}).withCopy());
  add(Row("A2", "Inbox/a2", 100).inState(FileState::Pending).dated(2).labelled({"Tag/a"}));
  add(Row("A3", "Inbox/a3", 100).dated(3).labelled({"Tag/a"}).withCopy());
  add(Row("U", "Inbox/u", 100).inState(FileState::Unloaded).dated(0).labelled({"Tag/a"}));
  add(Row("B1", "Inbox/b1", 50).dated(9).labelled({"Tag/b"}).withCopy());
  add(Row("B2", "Inbox/b2", 50).dated(8).labelled({"Tag/b"}).withCopy());
  setOverall(1100);

  EXPECT_TRUE(trellis_shrink());
  // Tag/a: 1100 -> 1000 -> 900 (at the target: stop).
  EXPECT_EQ(state("A1"), kUnloaded);
  EXPECT_EQ(state("A2"), kUnloaded);
  EXPECT_EQ(state("A3"), kLocal);
  EXPECT_EQ(state("U"), kUnloaded);
  // Tag/b is already at the target and still loses its oldest file.
  EXPECT_EQ(state("B2"), kUnloaded);
  EXPECT_EQ(state("B1"), kLocal);
  EXPECT_EQ(overall(), 850);
}

TEST_F(StorageTest, WithoutSizeLabelsNothingIsUnloaded) {
  configure({}, {}, {}, 10);
  add(Row("A", "Inbox/a", 400).labelled({"Tag/big"}).withCopy());
  setOverall(400);
  EXPECT_FALSE(trellis_shrink());
  EXPECT_EQ(state("A"), kLocal);
  EXPECT_EQ(overall(), 400);
}

// --- Expiry by age

TEST_F(StorageTest, AgeRuleExpiresOnlyOldFilesOfItsLabel) {
  const int64_t twoDaysAgo = kNowMs - 2 * kDayMs;
  // The second label has no age and so no rule.
  configure({"Tag/old", "Tag/other"}, {86'400}, {}, int64_t{1} << 40);
  add(Row("OLD", "Inbox/old", 10)
          .dated(kNowMs)
          .stamped(twoDaysAgo)
          .labelled({"Tag/old"})
          .withCopy());
  add(Row("OLDP", "Inbox/oldp", 20)
          .inState(FileState::Pending)
          .stamped(twoDaysAgo)
          .labelled({"Tag/old"}));
  add(Row("OLDU", "Inbox/oldu", 40)
          .inState(FileState::Unloaded)
          .stamped(twoDaysAgo)
          .labelled({"Tag/old"}));
  // Recent by stamp, however old its date.
  add(Row("NEW", "Inbox/new", 80)
          .dated(1)
          .stamped(kNowMs - 3600'000)
          .labelled({"Tag/old"})
          .withCopy());
  add(Row("OTHER", "Inbox/other", 160).stamped(twoDaysAgo).labelled({"Tag/other"}).withCopy());
  setOverall(10 + 20 + 80 + 160);

  EXPECT_TRUE(trellis_shrink());
  for (const char* id : {"OLD", "OLDP", "OLDU"}) {
    EXPECT_EQ(state(id), kExpired) << id;
    EXPECT_EQ(column(id, "path"), "") << id;
    EXPECT_EQ(column(id, "globaltime"), std::to_string(twoDaysAgo)) << id;
  }
  EXPECT_FALSE(exists(abs("Inbox/old")));
  EXPECT_EQ(state("NEW"), kLocal);
  EXPECT_EQ(state("OTHER"), kLocal);
  EXPECT_EQ(overall(), 80 + 160);  // the Unloaded file's size was never counted
  EXPECT_EQ(hooks.requeries(), 1);
  EXPECT_EQ(hooks.notifications(), 0);
  EXPECT_TRUE(setAsideLeftovers().empty());
}

TEST_F(StorageTest, AgesThatMakeNoSenseExpireNothing) {
  const int64_t ages[] = {-1, -86'400, kMax, kMax / 1000 + 1, int64_t{kNowSeconds} + 1};
  for (const int64_t age : ages) {
    configure({"Tag/x", ""}, {age, age}, {}, int64_t{1} << 40);
    sqlExec(db(), "DELETE FROM files");
    add(Row("X", "Inbox/x", 10).stamped(kNowMs - 1000).labelled({"Tag/x"}).withCopy());
    EXPECT_FALSE(trellis_shrink()) << age;
    EXPECT_EQ(state("X"), kLocal) << age;
    EXPECT_TRUE(exists(abs("Inbox/x"))) << age;
  }
}

TEST_F(StorageTest, EmptyAgeLabelStandsForEveryFile) {
  configure({""}, {0}, {}, int64_t{1} << 40);
  add(Row("A", "Inbox/a", 1).stamped(kNowMs - 1000).withCopy());
  add(Row("B", "Inbox/b", 1).stamped(kNowMs).withCopy());
  setOverall(2);
  EXPECT_TRUE(trellis_shrink());
  EXPECT_EQ(state("A"), kExpired);
  EXPECT_EQ(state("B"), kLocal);  // stamped in this very second
  EXPECT_EQ(overall(), 1);
}

// --- Copies that cannot be set aside

TEST_F(StorageTest, CopyThatCannotBeSetAsideKeepsItsRow) {
  configure({"Tag/old"}, {60}, {"Tag/big"}, 100);
  add(Row("AGED", "Inbox/aged", 10).labelled({"Tag/old"}).withCopy());
  add(Row("BIG", "Inbox/big", 200).dated(1).labelled({"Tag/big"}).withCopy());
  add(Row("WANTED", "Inbox/wanted", 50).inState(FileState::Pending).dated(2).labelled({"Tag/big"}));
  add(Row("FORCED", "Inbox/forced", 5).withCopy());
  setOverall(265);
  setSetAsideFailureForTesting(true);

  // Age and size rules: the Local files stay as they were; the Pending file,
  // which has no copy, is unloaded in the big file's place.
  EXPECT_TRUE(trellis_shrink());
  EXPECT_EQ(state("AGED"), kLocal);
  EXPECT_EQ(column("AGED", "path"), "Inbox/aged");
  EXPECT_EQ(state("BIG"), kLocal);
  EXPECT_EQ(state("WANTED"), kUnloaded);
  EXPECT_EQ(overall(), 215);
  EXPECT_EQ(log.errors().size(), 2u);  // one line per copy

  log.clear();
  const char* ids[] = {"FORCED"};
  trellis_forceUnload(1, ids);
  EXPECT_EQ(state("FORCED"), kLocal);
  EXPECT_EQ(log.errors().size(), 1u);

  EXPECT_EQ(readFile(abs("Inbox/aged")).size(), 10u);
  EXPECT_EQ(readFile(abs("Inbox/big")).size(), 200u);
  EXPECT_EQ(readFile(abs("Inbox/forced")).size(), 5u);
  EXPECT_TRUE(setAsideLeftovers().empty());  // nothing orphaned

  // The next check finds every copy where its row says: nothing to undo.
  setSetAsideFailureForTesting(false);
  hooks.reset();
  EXPECT_FALSE(trellis_checkIfExternallyModified(0, nullptr));
  EXPECT_EQ(hooks.notifications(), 0);
}

TEST_F(StorageTest, CopyEditedSinceItWasRecordedIsNotDeletedUntilTheEditIsRecorded) {
  configure({"Tag/old"}, {60}, {"Tag/big"}, 100);
  add(Row("AGED", "Inbox/aged", 10).labelled({"Tag/old"}).withCopy());
  add(Row("BIG", "Inbox/big", 200).dated(1).labelled({"Tag/big"}).withCopy());
  setOverall(210);
  // The user edits both copies; no change check has seen the edits yet.
  writeCopy("Inbox/aged", "edited aged", kCopyMtimeSeconds + 5);
  writeCopy("Inbox/big", std::string(200, 'e'), kCopyMtimeSeconds + 5);

  trellis_shrink();
  const char* ids[] = {"BIG"};
  trellis_forceUnload(1, ids);
  EXPECT_EQ(state("AGED"), kLocal);
  EXPECT_EQ(state("BIG"), kLocal);
  EXPECT_EQ(readFile(abs("Inbox/aged")), "edited aged");
  EXPECT_EQ(readFile(abs("Inbox/big")), std::string(200, 'e'));
  EXPECT_EQ(log.errors().size(), 3u);  // one line per copy kept

  // Once the check has recorded the edit, the copy may go.
  EXPECT_TRUE(trellis_checkIfExternallyModified(0, nullptr));
  trellis_forceUnload(1, ids);
  EXPECT_EQ(state("BIG"), kUnloaded);
  EXPECT_FALSE(exists(abs("Inbox/big")));
}

// --- Failure in the middle

TEST_F(StorageTest, FailedCommitPutsTheCopyBackAndReportsFailure) {
  configure({}, {}, {"Tag/big"}, 100);
  add(Row("BIG", "Inbox/big", 200).labelled({"Tag/big"}).withCopy());
  setOverall(200);

  // A reader keeps COMMIT from getting its lock.
  setBusyTimeoutForTesting(20);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM files;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(trellis_shrink());
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  setBusyTimeoutForTesting(-1);

  EXPECT_EQ(state("BIG"), kLocal);
  EXPECT_EQ(readFile(abs("Inbox/big")).size(), 200u);
  EXPECT_TRUE(setAsideLeftovers().empty());
  EXPECT_EQ(overall(), 200);
  EXPECT_EQ(hooks.requeries(), 0);
  EXPECT_FALSE(log.errors().empty());
}

// --- Crashes around COMMIT

void exitAtOnce(void*, int) { ::_exit(0); }

TEST_F(StorageTest, CrashBeforeCommitPutsTheCopyBackAtNextConfigure) {
  configure();
  add(Row("F", "Inbox/f", 7).withCopy());
  setOverall(7);

  // The child sets the copy aside, then dies while COMMIT waits for a
  // reader's lock.
  EXPECT_EXIT(
      {
        sqlite3* reader = nullptr;
        sqlite3_open(db().c_str(), &reader);
        sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM files;", nullptr, nullptr, nullptr);
        setBusyObserverForTesting(exitAtOnce, nullptr);
        const char* ids[] = {"F"};
        trellis_forceUnload(1, ids);
        ::_exit(1);
      },
      ::testing::ExitedWithCode(0), "");

  ASSERT_EQ(setAsideLeftovers(), std::vector<std::string>{".trellis-trash-F"});
  EXPECT_FALSE(exists(abs("Inbox/f")));

  configure();
  EXPECT_TRUE(setAsideLeftovers().empty());
  EXPECT_EQ(readFile(abs("Inbox/f")), "xxxxxxx");
  EXPECT_EQ(state("F"), kLocal);
  EXPECT_EQ(overall(), 7);
}

TEST_F(StorageTest, CrashAfterCommitRemovesTheCopyAtNextConfigure) {
  configure();
  add(Row("F", "Inbox/f", 7).withCopy());
  setOverall(7);
  const char* ids[] = {"F"};
  trellis_forceUnload(1, ids);
  ASSERT_EQ(state("F"), kUnloaded);
  // What a crash between COMMIT and the unlink leaves behind.
  writeFile(setAsidePath(dir(), "F"), "xxxxxxx");

  configure();
  EXPECT_TRUE(setAsideLeftovers().empty());
  EXPECT_FALSE(exists(abs("Inbox/f")));
  EXPECT_EQ(state("F"), kUnloaded);
}

// --- Purge

TEST_F(StorageTest, TombstonesOlderThanNinetyThreeDaysArePurgedWithTheirLinks) {
  configure();
  const int64_t retentionMs = 8'035'200'000;
  add(Row("GONE", "")
          .inState(FileState::Expired)
          .stamped(kNowMs - retentionMs - 1000)
          .labelled({"Tag/a", "Folder/Inbox"}));
  add(Row("KEPT", "")
          .inState(FileState::Expired)
          .stamped(kNowMs - retentionMs + 1000)
          .labelled({"Tag/a"}));
  add(Row("EDGE", "")
          .inState(FileState::Expired)
          .stamped(kNowMs - retentionMs)
          .labelled({"Tag/a"}));
  add(Row("OLDLOCAL", "Inbox/l", 1).stamped(0).labelled({"Tag/a"}).withCopy());
  sqlExec(db(), "INSERT INTO filelabels(id, label) VALUES('NOFILE', 'Tag/a')");

  EXPECT_FALSE(trellis_shrink());  // a purge is no change of storage
  EXPECT_EQ(hooks.requeries(), 0);
  EXPECT_EQ(sqlRows(db(), "SELECT id FROM files ORDER BY id"),
            (Rows{{"EDGE"}, {"KEPT"}, {"OLDLOCAL"}}));
  EXPECT_EQ(sqlRows(db(), "SELECT DISTINCT id FROM filelabels ORDER BY id"),
            (Rows{{"EDGE"}, {"KEPT"}, {"OLDLOCAL"}}));
}

// --- Unshrinking

TEST_F(StorageTest, UnshrinkWantsSmallFilesAgainAndListsTheRest) {
  configure({}, {}, {}, int64_t{1} << 40, 1'000'000);
  add(Row("SMALL", "", 10).inState(FileState::Expired));
  add(Row("LARGE", "", 10'000'000).inState(FileState::Expired));
  add(Row("LIMIT", "Inbox/limit", 1'000'000).inState(FileState::Unloaded));
  add(Row("BELOW", "Inbox/below", 999'999).inState(FileState::Unloaded));
  add(Row("HERE", "Inbox/here", 3).withCopy());
  setOverall(3);

  EXPECT_TRUE(trellis_unshrink());
  EXPECT_EQ(state("SMALL"), kPending);
  EXPECT_EQ(state("LARGE"), kUnloaded);
  EXPECT_EQ(state("LIMIT"), kUnloaded);  // not below the limit
  EXPECT_EQ(state("BELOW"), kPending);
  EXPECT_EQ(state("HERE"), kLocal);
  EXPECT_EQ(overall(), 3 + 10 + 999'999);
  EXPECT_EQ(hooks.requeries(), 1);
  EXPECT_EQ(hooks.notifications(), 0);

  // Nothing left to want: still true, still a requery.
  sqlExec(db(), "DELETE FROM files WHERE state <> 1");
  EXPECT_TRUE(trellis_unshrink());
  EXPECT_EQ(hooks.requeries(), 2);
}

TEST_F(StorageTest, UnshrinkEvictsAgainWhenTheQuotaIsExceeded) {
  configure({}, {}, {"Tag/big"}, 100, 1'000'000);
  add(Row("BACK", "Inbox/back", 150).inState(FileState::Unloaded).dated(1).labelled({"Tag/big"}));
  setOverall(0);
  EXPECT_TRUE(trellis_unshrink());
  EXPECT_EQ(state("BACK"), kUnloaded);  // wanted, then over the quota again
  EXPECT_EQ(overall(), 0);
}

// --- Expiring one label now

TEST_F(StorageTest, ShrinkLabelExpiresEverythingStampedBeforeNowAndCompacts) {
  configure();
  add(Row("L", "Inbox/l", 1).stamped(kNowMs - 1000).labelled({"Tag/a"}).withCopy());
  add(Row("P", "Inbox/p", 2)
          .inState(FileState::Pending)
          .stamped(kNowMs - 1000)
          .labelled({"Tag/b"}));
  add(Row("U", "Inbox/u", 4).inState(FileState::Unloaded).stamped(kNowMs - 1000));
  add(Row("NOW", "Inbox/now", 8).stamped(kNowMs).withCopy());
  setOverall(11);

  EXPECT_TRUE(trellis_shrinkLabel("Tag/a"));
  EXPECT_EQ(state("L"), kExpired);
  EXPECT_EQ(state("P"), kPending);
  EXPECT_FALSE(exists(abs("Inbox/l")));

  EXPECT_TRUE(trellis_shrinkLabel(""));
  EXPECT_EQ(state("P"), kExpired);
  EXPECT_EQ(state("U"), kExpired);
  EXPECT_EQ(state("NOW"), kLocal);
  EXPECT_EQ(overall(), 8);
  EXPECT_EQ(hooks.requeries(), 0);
  EXPECT_EQ(hooks.notifications(), 0);
  const std::vector<std::string> messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Vacuum: 0"), 2);
  EXPECT_TRUE(setAsideLeftovers().empty());
}

// --- Forced unloads

TEST_F(StorageTest, ForceUnloadTouchesOnlyLocalAndPendingFiles) {
  configure();
  add(Row("L", "Inbox/l", 1).withCopy());
  // A Pending row's stale path holds another file's copy, which stays.
  add(Row("P", "Inbox/shared", 2).inState(FileState::Pending));
  add(Row("OWNER", "Inbox/shared", 16).withCopy());
  add(Row("U", "Inbox/u", 4).inState(FileState::Unloaded));
  add(Row("E", "", 8).inState(FileState::Expired));
  setOverall(1 + 2 + 16);

  const char* ids[] = {"L", "P", "U", "E", "MISSING"};
  trellis_forceUnload(5, ids);
  EXPECT_EQ(state("L"), kUnloaded);
  EXPECT_EQ(column("L", "path"), "Inbox/l");
  EXPECT_FALSE(exists(abs("Inbox/l")));
  EXPECT_EQ(state("P"), kUnloaded);
  EXPECT_EQ(readFile(abs("Inbox/shared")).size(), 16u);
  EXPECT_EQ(state("OWNER"), kLocal);
  EXPECT_EQ(state("U"), kUnloaded);
  EXPECT_EQ(state("E"), kExpired);
  EXPECT_EQ(overall(), 16);
  EXPECT_EQ(hooks.requeries(), 0);
  EXPECT_EQ(hooks.notifications(), 0);

  // Nothing to unload still rewrites the overall size as one row.
  sqlExec(db(), "INSERT INTO overallsize(size) VALUES(16)");
  const char* none[] = {"U", "E", "MISSING"};
  trellis_forceUnload(3, none);
  EXPECT_EQ(sqlRows(db(), "SELECT size FROM overallsize"), Rows{{"16"}});
}

// --- Through the host's own calls

TEST_F(StorageTest, AddedFilesAreUnloadedOldestFirstOnceOverTheQuota) {
  configure({"Tag/news"}, {3600}, {"Tag/photos"}, 1000);
  const std::vector<std::string> photos =
      addLabelled("Tag/photos", {{"p1.jpg", 400}, {"p2.jpg", 400}, {"p3.jpg", 150}});
  const std::vector<std::string> news = addLabelled("Tag/news", {{"n.txt", 100}});
  ASSERT_EQ(overall(), 1050);
  hooks.reset();

  EXPECT_TRUE(trellis_shrink());  // 1050 -> 650: the first photo only
  FileInfoArray listed = trellis_listAllContentFilesMatching("Tag/photos", "", -1);
  ASSERT_EQ(listed.count, 3);
  for (int i = 0; i < listed.count; ++i) {
    EXPECT_EQ(listed.items[i].isRemote, std::string(listed.items[i].id) == photos[0]) << i;
  }
  releaseFileInfoArray(listed.count, listed.items);
  EXPECT_EQ(overall(), 650);
  EXPECT_EQ(listTree(dir() + "/Inbox"), (std::vector<std::string>{"n.txt", "p2.jpg", "p3.jpg"}));
  EXPECT_EQ(hooks.requeries(), 1);

  // An hour later the news file has expired; the photos have no age rule.
  clock.advance(3601);
  EXPECT_TRUE(trellis_shrink());
  EXPECT_EQ(state(news[0]), kExpired);
  FileInfo info = trellis_getContentFileInfo(news[0].c_str());
  EXPECT_STREQ(info.path, "");
  releaseFileInfo(info);
  EXPECT_EQ(overall(), 550);
  EXPECT_EQ(state(photos[1]), kLocal);
  EXPECT_EQ(hooks.notifications(), 0);
}

}  // namespace
