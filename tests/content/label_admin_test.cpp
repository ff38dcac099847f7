// Label administration: creating, deleting, moving and renaming labels, on
// both the label rows and the files that carry them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/trellis.h"
#include "content/editing_fixture.h"

using namespace content_test;

namespace {

using CreateLabelTest = EditingTest;

TEST_F(CreateLabelTest, MakesLabelsAndAncestorsActiveInOneChange) {
  insertLabelRow("OLD", "Tag/a", 0, kEditNowMs + 5000);  // a tombstone stamped ahead of the clock
  const char* labels[] = {"Tag/a/b", "Folder/Work", "x"};
  trellis_createLabels(3, labels);

  const Rows rows =
      sqlRows(db(), "SELECT label, state, globaltime, localtime FROM labels ORDER BY label");
  EXPECT_EQ(rows, (Rows{{"Folder/Work", "1", text(kEditNowMs), text(kEditNowMs)},
                        {"Tag/a", "1", text(kEditNowMs + 5001), text(kEditNowMs)},
                        {"Tag/a/b", "1", text(kEditNowMs), text(kEditNowMs)}}));
  EXPECT_EQ(sqlRows(db(), "SELECT id FROM labels WHERE label = 'Tag/a'"), Rows{{"OLD"}});
  EXPECT_EQ(hooks.notifications(), 1);

  hooks.reset();
  trellis_createLabel("x");  // no "/": nothing to write, still one change
  trellis_createLabels(0, nullptr);
  EXPECT_EQ(sqlRows(db(), "SELECT count(*) FROM labels"), Rows{{"3"}});
  EXPECT_EQ(hooks.notifications(), 2);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(CreateLabelTest, FailureWritesNoRowAndDoesNotNotify) {
  sqlExec(db(),
          "CREATE TRIGGER test_failure BEFORE INSERT ON labels WHEN NEW.label = 'Tag/b' "
          "BEGIN SELECT RAISE(ABORT, 'test abort'); END");
  const char* labels[] = {"Tag/a", "Tag/b"};
  trellis_createLabels(2, labels);
  EXPECT_EQ(sqlRows(db(), "SELECT count(*) FROM labels"), Rows{{"0"}});
  EXPECT_EQ(hooks.notifications(), 0);
  EXPECT_EQ(log.errors().size(), 1u);
}

}  // namespace
