// Label rows and the label listings.
#include "content/label_rows.h"

#include <gtest/gtest.h>

#include "api/trellis.h"
#include "content/content_store.h"
#include "support/content_fixture.h"

using namespace content_test;

using namespace trellis::content;

namespace {

// Runs the label-row functions against a configured store and compares their effect with rows read
// back through plain SQL. Labels are created inside a write transaction of the store, and single
// values are read inside runRead. Listings come through the exports, whose arrays are copied into
// a vector and released at once. The clock stands at 5000 seconds, so a stamp taken from it is
// exactly 5000000 milliseconds.
class LabelRowsTest : public ConfiguredStoreTest {
 protected:
  void SetUp() override {
    ConfiguredStoreTest::SetUp();
    ASSERT_TRUE(store().ensureDatabase());
  }
  ContentStore& store() { return ContentStore::instance(); }
  bool create(const std::string& label) {
    return store().runWrite("Creating",
                            [&](Database& d, WriteTransaction&) { createLabelInDb(d, label); });
  }
  // Takes over the array: the texts are copied before the release, so the caller must not touch
  // the array afterwards.
  static std::vector<std::string> strings(StringArray array) {
    std::vector<std::string> result(array.items, array.items + array.count);
    releaseStringArray(array.count, array.items);
    return result;
  }

  FixedClock clock{5000};
};

TEST_F(LabelRowsTest, CreatingMakesTheLabelAndItsAncestorsActive) {
  // One call writes a row for the label and one for Tag/a, but none for the bare root Tag.
  ASSERT_TRUE(create("Tag/a/b"));
  EXPECT_EQ(sqlRows(db(), "SELECT label, state, globaltime, localtime FROM labels ORDER BY label"),
            (Rows{{"Tag/a", "1", "5000000", "5000000"}, {"Tag/a/b", "1", "5000000", "5000000"}}));
  // A label of one component succeeds without adding a row, so the count stays at 2.
  ASSERT_TRUE(create("Tag"));
  EXPECT_EQ(sqlRows(db(), "SELECT count(*) FROM labels"), Rows{{"2"}});

  // A Deleted row comes back with its id; a stamp ahead of the clock grows by one.
  sqlExec(db(), "UPDATE labels SET state = 0, globaltime = 9000000 WHERE label = 'Tag/a'");
  const Rows idBefore = sqlRows(db(), "SELECT id FROM labels WHERE label = 'Tag/a'");
  ASSERT_TRUE(create("Tag/a"));
  EXPECT_EQ(sqlRows(db(), "SELECT id, state, globaltime FROM labels WHERE label = 'Tag/a'"),
            (Rows{{idBefore[0][0], "1", "9000001"}}));
}

TEST_F(LabelRowsTest, TwinRowsAreListedTwiceAndAllStamped) {
  // Two rows may share one label text. The third row has state 0 and is left out of the listing.
  sqlExec(db(),
          "INSERT INTO labels VALUES('L1', 'Tag/t', 1, 7000000, 1), ('L2', 'Tag/t', 1, 8000000, 1),"
          "('L3', 'Tag/gone', 0, 1, 1)");
  EXPECT_EQ(strings(trellis_getAllLabels()), (std::vector<std::string>{"Tag/t", "Tag/t"}));
  ASSERT_TRUE(store().runRead("Reading", [](Database& d) {
    // Among twins the largest stamp is the answer, and a label without a row gives 0.
    EXPECT_EQ(labelGlobaltime(d, "Tag/t"), 8000000);
    EXPECT_EQ(labelGlobaltime(d, "Tag/none"), 0);
  }));
  // Both twins get one more than the larger stamp, 8000000 + 1, so L1 jumps from 7000000.
  ASSERT_TRUE(create("Tag/t"));
  EXPECT_EQ(sqlRows(db(), "SELECT id, globaltime FROM labels WHERE label = 'Tag/t' ORDER BY id"),
            (Rows{{"L1", "8000001"}, {"L2", "8000001"}}));
}

TEST_F(LabelRowsTest, FileLabelListings) {
  sqlExec(db(),
          "INSERT INTO files(id, state) VALUES('F1', 1), ('F2', 2);"
          "INSERT INTO filelabels VALUES('F1', 'Folder/A'), ('F1', 'Folder/A/B'),"
          "('F2', 'Tag/x'), ('F2', 'Folder/Inbox'), ('F2', 'Folder/A')");
  EXPECT_EQ(strings(trellis_getLabels("F1")), (std::vector<std::string>{"Folder/A", "Folder/A/B"}));
  EXPECT_TRUE(strings(trellis_getLabels("nobody")).empty());
  const char* ids[] = {"F1", "F2"};
  // The reduction is done per file: F1 loses Folder/A to its own Folder/A/B, while F2 has nothing
  // below Folder/A and keeps it.
  EXPECT_EQ(strings(trellis_getSelectedLabelsFor(2, ids)),
            (std::vector<std::string>{"Folder/A/B", "Tag/x", "Folder/Inbox", "Folder/A"}));
  EXPECT_TRUE(strings(trellis_getSelectedLabelsFor(0, nullptr)).empty());
  ASSERT_TRUE(store().runRead("Reading", [](Database& d) {
    EXPECT_EQ(currentFolderLabel(d, "F1"), "Folder/A/B");
    EXPECT_EQ(currentFolderLabel(d, "nobody"), "Folder/Inbox");
    EXPECT_EQ(fileIdsWithLabel(d, "Folder/A"), (std::vector<std::string>{"F1", "F2"}));
  }));
}

TEST_F(LabelRowsTest, ListingsOfAnUnreadableDatabaseAreEmpty) {
  CapturedLog log;
  // Makes the label query itself fail. The caller still gets an allocated array to release, and
  // the failure shows up as one logged error.
  sqlExec(db(), "DROP TABLE filelabels");
  StringArray labels = trellis_getLabels("F1");
  EXPECT_EQ(labels.count, 0);
  EXPECT_NE(labels.items, nullptr);
  releaseStringArray(labels.count, labels.items);
  EXPECT_EQ(log.errors().size(), 1u);
}

}  // namespace
