// The rows the sync engine reads and writes through the row layer: changed
// rows in the order answers carry them, Pending rows in the order requests
// list them, a merge's statements and the sync log.
#include "content/sync_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/content_store.h"
#include "support/content_fixture.h"
#include "support/row_seeder.h"

using namespace content_test;

namespace {

class SyncRowsTest : public ConfiguredStoreTest {
 protected:
  void SetUp() override {
    ConfiguredStoreTest::SetUp();
    ASSERT_TRUE(store().ensureDatabase());
  }
  static ContentStore& store() { return ContentStore::instance(); }

  void file(const std::string& id, int64_t localtime, std::vector<std::string> labels = {}) {
    SeedFile row;
    row.id = id;
    row.name = id;
    row.state = FileState::Pending;
    row.localtime = localtime;
    row.labels = std::move(labels);
    seedFile(db(), row);
  }
  void label(const std::string& id, int64_t localtime) {
    seedLabel(db(), {.id = id, .label = "Tag/" + id, .localtime = localtime});
  }

  // Every row of the selection as "f:id" or "l:id" at its localtime.
  std::vector<std::string> walk(ChangedRows::Selection selection, int64_t localtime) {
    std::vector<std::string> seen;
    EXPECT_TRUE(store().runRead("Walking", [&](Database& d) {
      ChangedRows rows(d, selection, localtime);
      for (; !rows.atEnd(); rows.advance()) {
        const std::string at = "@" + std::to_string(rows.localtime());
        if (rows.atFile()) {
          const ChangedFileRow& row = rows.readFile();
          std::string text = "f:" + row.id;
          for (const std::string& l : row.labels) text += "+" + l;
          seen.push_back(text + at);
        } else {
          seen.push_back("l:" + rows.readLabel().id + at);
        }
      }
    }));
    return seen;
  }
};

// Ascending localtime, table order within a value, the files before the
// labels of their value; each file with its own label list.
TEST_F(SyncRowsTest, ChangedRowsComeInLocaltimeOrderFilesFirst) {
  label("L1", 2000);
  file("B", 2000, {"Tag/x", "Folder/Work"});
  file("A", 1000);
  label("L2", 1000);
  file("C", 2000);
  label("L3", 3000);
  EXPECT_EQ(walk(ChangedRows::Selection::From, 0),
            (std::vector<std::string>{"f:A@1000", "l:L2@1000", "f:B+Tag/x+Folder/Work@2000",
                                      "f:C@2000", "l:L1@2000", "l:L3@3000"}));
  EXPECT_EQ(walk(ChangedRows::Selection::From, 1001),
            (std::vector<std::string>{"f:B+Tag/x+Folder/Work@2000", "f:C@2000", "l:L1@2000",
                                      "l:L3@3000"}));
  EXPECT_EQ(walk(ChangedRows::Selection::At, 2000),
            (std::vector<std::string>{"f:B+Tag/x+Folder/Work@2000", "f:C@2000", "l:L1@2000"}));
  EXPECT_TRUE(walk(ChangedRows::Selection::At, 1500).empty());

  ASSERT_TRUE(store().runRead("First", [](Database& d) {
    EXPECT_EQ(firstLocaltimeFrom(d, 0), 1000);
    EXPECT_EQ(firstLocaltimeFrom(d, 2001), 3000);
    EXPECT_EQ(firstLocaltimeFrom(d, 3001), std::nullopt);
  }));

  // Restamping after a row moves the rest of its value, in its table only.
  int64_t afterB = 0;
  ASSERT_TRUE(store().runWrite("Restamping", [&](Database& d, WriteTransaction&) {
    ChangedRows rows(d, ChangedRows::Selection::At, 2000);
    afterB = rows.rowid();
    restampFilesAfter(d, 5000, 2000, afterB);
    restampLabelsAfter(d, 5000, 2000, INT64_MAX);
  }));
  EXPECT_EQ(walk(ChangedRows::Selection::From, 2000),
            (std::vector<std::string>{"f:B+Tag/x+Folder/Work@2000", "l:L1@2000", "l:L3@3000",
                                      "f:C@5000"}));
}

// Newest ftime first, ties by id; the three ranges around a position cover
// every row once; the trash form leaves out exactly "Folder/Trash".
TEST_F(SyncRowsTest, PendingRowsComeInRequestOrderAroundAPosition) {
  const auto seed = [&](const std::string& id, int64_t ftime, FileState state,
                        std::vector<std::string> labels) {
    SeedFile row;
    row.id = id;
    row.size = ftime / 10;
    row.mtime = ftime + 1;
    row.ftime = ftime;
    row.state = state;
    row.labels = std::move(labels);
    seedFile(db(), row);
  };
  seed("b", 300, FileState::Pending, {});
  seed("a", 300, FileState::Pending, {"Folder/Trash"});
  seed("c", 200, FileState::Pending, {"Folder/Trash/Old"});
  seed("d", 400, FileState::Pending, {});
  seed("e", 500, FileState::Local, {});
  seed("f", 100, FileState::Unloaded, {});

  struct Case {
    bool exceptTrash;
    PendingRows::Range range;
    std::vector<std::string> ids;
  } cases[] = {
      {false, PendingRows::Range::All, {"d", "a", "b", "c"}},
      {false, PendingRows::Range::After, {"b", "c"}},
      {false, PendingRows::Range::UpTo, {"d", "a"}},
      {true, PendingRows::Range::All, {"d", "b", "c"}},
      {true, PendingRows::Range::After, {"b", "c"}},
      {true, PendingRows::Range::UpTo, {"d"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    ASSERT_TRUE(store().runRead("Pending", [&](Database& d) {
      PendingRows rows(d, c.exceptTrash, c.range, 300, "a");  // the position: (300, "a")
      PendingRow row;
      while (rows.next(row)) {
        EXPECT_EQ(row.size, row.ftime / 10);
        EXPECT_EQ(row.mtime, row.ftime + 1);
        ids.push_back(row.id);
      }
    }));
    EXPECT_EQ(ids, c.ids) << c.exceptTrash << " " << static_cast<int>(c.range);
  }
  ASSERT_TRUE(store().runRead("Counting", [](Database& d) {
    EXPECT_EQ(countPendingRows(d), 4);
    // Newest ftime first; ties in any order.
    std::vector<std::string> ids = selectPendingIds(d, false);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.front(), "d");
    EXPECT_EQ(ids.back(), "c");
  }));
}

// A merge's insert finds a taken id without throwing; of twin rows the last
// one returned counts, for a file's stored row as for a sync time.
TEST_F(SyncRowsTest, AMergesStatementsAndTheSyncLog) {
  ASSERT_TRUE(store().runWrite("Merging", [](Database& d, WriteTransaction&) {
    MergedFileRows files(d);
    const NewFileRow row{.id = "X",
                         .path = "",
                         .name = "x",
                         .extension = "txt",
                         .size = 5,
                         .state = FileState::Pending,
                         .ftime = 10,
                         .mtime = 20,
                         .globaltime = 30,
                         .localtime = 40};
    EXPECT_TRUE(files.insertUnlessPresent(row));
    EXPECT_FALSE(files.insertUnlessPresent(row));
    NewFileRow changed = row;
    changed.path = "Inbox/y.md";
    changed.name = "y";
    changed.extension = "md";
    changed.state = FileState::Local;
    changed.globaltime = 31;
    files.update(changed);
    StoredFileRow stored;
    ASSERT_TRUE(files.read("X", stored));
    EXPECT_EQ(stored.path, "Inbox/y.md");
    EXPECT_EQ(stored.name, "y");
    EXPECT_EQ(stored.extension, "md");
    EXPECT_EQ(stored.state, FileState::Local);
    EXPECT_EQ(stored.mtime, 20);
    EXPECT_EQ(stored.globaltime, 31);
    EXPECT_FALSE(files.read("none", stored));

    replaceSyncLog(d, "P1", 100);
    replaceSyncLog(d, "P2", 200);
    replaceSyncLog(d, "P1", 300);
  }));
  EXPECT_EQ(sqlRows(db(), "SELECT hash, localmtime IS NULL FROM files"), (Rows{{"0", "1"}}));
  EXPECT_EQ(sqlRows(db(), "SELECT corbelanid, synctime FROM synclog ORDER BY rowid"),
            (Rows{{"P2", "200"}, {"P1", "300"}}));

  sqlExec(db(), "INSERT INTO synclog(corbelanid, synctime) VALUES('P2', 250)");
  ASSERT_TRUE(store().runRead("Reading", [](Database& d) {
    EXPECT_EQ(readSyncTime(d, "P2"), 250);
    EXPECT_EQ(readSyncTime(d, "none"), 0);
    EXPECT_EQ(readSyncLogIds(d), (std::vector<std::string>{"P2", "P1"}));
  }));
  ASSERT_TRUE(store().runWrite("Removing",
                               [](Database& d, WriteTransaction&) { removeFromSyncLog(d, "P2"); }));
  EXPECT_EQ(sqlRows(db(), "SELECT corbelanid FROM synclog"), Rows{{"P1"}});
}

}  // namespace
