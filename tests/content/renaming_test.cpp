// Renaming and redating files: the new stamps, the rows left alone, and one
// notification per call.
#include <gtest/gtest.h>

#include <string>

#include "api/trellis.h"
#include "content/content_store.h"
#include "support/content_fixture.h"

using namespace content_test;

namespace {

constexpr uint32_t kNow = 1700000000;
constexpr int64_t kNowMs = int64_t{kNow} * 1000;

class RedateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trellis_configure(root.path().c_str(), "acct", (root / "tmp").c_str(), 0, nullptr, 0, nullptr,
                      0, nullptr, 0, 0, 0);
    ASSERT_TRUE(ContentStore::instance().ensureDatabase());
    hooks.reset();
  }

  std::string db() const { return ContentStore::instance().databasePath(); }

  // A file row as a peer's merge would leave it: stamps given, not made here.
  void insertRow(const std::string& id, int64_t ftime, int64_t globaltime) {
    sqlExec(db(),
            "INSERT INTO files(id, path, name, extension, size, state, hash, ftime, mtime, "
            "localmtime, globaltime, localtime) VALUES('" +
                id + "', 'Inbox/" + id + ".txt', '" + id + ".txt', 'txt', 1, 1, 0, " +
                std::to_string(ftime) + ", 0, 0, " + std::to_string(globaltime) + ", 5)");
  }
  Rows row(const std::string& id) {
    return sqlRows(db(), "SELECT ftime, globaltime, localtime FROM files WHERE id = '" + id + "'");
  }
  static std::string text(int64_t value) { return std::to_string(value); }

  ScratchDir root;
  FixedClock clock{kNow};
  SyncHookCounter hooks;
  CapturedLog log;
};

TEST_F(RedateTest, SetsDatesAndStampsEachFileOnce) {
  const int64_t ahead = kNowMs + 60000;  // a peer's stamp from a clock that runs ahead
  insertRow("A", 10, 1000);
  insertRow("B", 20, ahead);
  insertRow("C", 30, 1000);
  const char* ids[] = {"A", "B", "UNKNOWN", "B"};
  trellis_redateFiles(4, ids, -86400000);  // a date before 1970 is a date too

  EXPECT_EQ(row("A"), (Rows{{"-86400000", text(kNowMs), text(kNowMs)}}));
  EXPECT_EQ(row("B"), (Rows{{"-86400000", text(ahead + 1), text(kNowMs)}}));  // once, not twice
  EXPECT_EQ(row("C"), (Rows{{"30", "1000", "5"}}));
  EXPECT_EQ(sqlRows(db(), "SELECT count(*) FROM files"), Rows{{"3"}});
  EXPECT_EQ(hooks.notifications(), 1);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(RedateTest, EmptyListStillNotifies) {
  insertRow("A", 10, 1000);
  trellis_redateFiles(0, nullptr, 99);
  EXPECT_EQ(row("A"), (Rows{{"10", "1000", "5"}}));
  EXPECT_EQ(hooks.notifications(), 1);
}

TEST_F(RedateTest, FailureRollsBackEveryRowAndDoesNotNotify) {
  insertRow("A", 10, 1000);
  insertRow("B", 20, 1000);
  sqlExec(db(),
          "CREATE TRIGGER fail_b BEFORE UPDATE OF ftime ON files WHEN NEW.id = 'B' "
          "BEGIN SELECT RAISE(ABORT, 'test abort'); END");
  const char* ids[] = {"A", "B"};
  trellis_redateFiles(2, ids, 77);
  EXPECT_EQ(row("A"), (Rows{{"10", "1000", "5"}}));
  EXPECT_EQ(row("B"), (Rows{{"20", "1000", "5"}}));
  EXPECT_EQ(hooks.notifications(), 0);
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].find("test abort"), std::string::npos);
}

TEST(RedateUnconfigured, IsRefusedWithoutNotifying) {
  SyncHookCounter hooks;
  CapturedLog log;
  const char* ids[] = {"A"};
  trellis_redateFiles(1, ids, 1);
  EXPECT_EQ(hooks.notifications(), 0);
  EXPECT_EQ(log.errors().size(), 1u);
}

}  // namespace
