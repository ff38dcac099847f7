// Label administration: creating, deleting, moving and renaming labels, on
// both the label rows and the files that carry them.
#include "content/label_admin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "api/trellis.h"
#include "content/editing_fixture.h"

using namespace content_test;

using namespace trellis::content;

namespace {

using CreateLabelTest = EditingTest;

// labelTable reads the database and diskTree the content folder. Tests compare both in full, so a
// row left over or a copy that did not follow its row shows up as well as the expected change. In
// label rows state 1 is Active and 0 a tombstone; in file rows state 2 is Pending, a file without
// a copy here.
class LabelAdminTest : public EditingTest {
 protected:
  // Label rows as {id, label, state, globaltime, localtime}, ordered by
  // label and state; ids made by the store (32 hexadecimal digits) read
  // "NEW".
  Rows labelTable() {
    Rows rows = sqlRows(db(),
                        "SELECT id, label, state, globaltime, localtime FROM labels "
                        "ORDER BY label, state, id");
    for (auto& row : rows) {
      // The ids inserted by tests are much shorter than 32 characters, so they keep their own text
      // and can be told from new rows.
      if (row[0].size() == 32) row[0] = "NEW";
    }
    // The query broke ties by the generated id, which differs from run to run. Sorting again after
    // the replacement makes the order stable: for one label and state, "L-..." comes before "NEW".
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return std::tie(a[1], a[2], a[0]) < std::tie(b[1], b[2], b[0]);
    });
    return rows;
  }
  std::vector<std::string> diskTree() {
    std::vector<std::string> files;
    for (const std::string& entry : listTree(dir())) {
      // Directories are left out, so folders emptied by a move do not matter. rfind with position
      // 0 tests only the beginning of the entry, which leaves out names starting with ".trellis".
      if (!std::filesystem::is_directory(at(entry)) && entry.rfind(".trellis", 0) != 0) {
        files.push_back(entry);
      }
    }
    return files;
  }
  using Labels = std::vector<std::string>;
  // This is the starting time as text. It does not follow the clock, so a test that advances the
  // clock has to add the difference itself.
  const std::string now = text(kEditNowMs);
};

TEST_F(LabelAdminTest, DeletingAFolderSendsItsFilesToTheTrash) {
  // A stamp ahead of the clock must still grow. The new globaltime is the old one plus 1 when that
  // lies beyond the current time, here kEditNowMs + 9001, while localtime takes the clock's value.
  const int64_t ahead = kEditNowMs + 9000;
  insertFile({"A", "Work/a.txt", "a.txt", 1, {"Folder/Work", "Tag/x"}});
  insertFile({"B", "Work/2013/b.txt", "b.txt", 1, {"Folder/Work", "Folder/Work/2013", "Tag/x"}});
  insertFile({"P", "Work/p.txt", "p.txt", 2, {"Folder/Work"}, ahead});  // no copy here
  // "Folder/Workshop" begins with the text "Folder/Work" but is not below it, so it catches a
  // match made without the slash.
  insertFile({"S", "Workshop/s.txt", "s.txt", 1, {"Folder/Workshop"}});
  writeFile(at("Trash/a.txt"), "untracked");  // the user's own file is never replaced
  insertLabelRow("L-work", "Folder/Work", 1, 1000);
  insertLabelRow("L-2013", "Folder/Work/2013", 1, ahead);
  insertLabelRow("L-twin", "Folder/Work/2013", 0, 2000);  // a tombstone with an Active twin
  insertLabelRow("L-gone", "Folder/Work/gone", 0, 3000);  // a lone tombstone keeps its stamp
  insertLabelRow("L-shop", "Folder/Workshop", 1, 1000);

  trellis_deleteLabel("Folder/Work");

  // Both folder labels of B give way to a single Folder/Trash, and its tag stays.
  EXPECT_EQ(labelsOf("A"), (Labels{"Tag/x", "Folder/Trash"}));
  EXPECT_EQ(labelsOf("B"), (Labels{"Tag/x", "Folder/Trash"}));
  EXPECT_EQ(labelsOf("P"), (Labels{"Folder/Trash"}));
  EXPECT_EQ(labelsOf("S"), (Labels{"Folder/Workshop"}));
  // Copies land directly in Trash without their subfolder: Work/2013/b.txt becomes Trash/b.txt.
  // The untracked a.txt already holds its name, so A takes the next candidate, "a - 1.txt".
  EXPECT_EQ(sqlRows(db(), "SELECT id, path, globaltime, localtime FROM files ORDER BY id"),
            (Rows{{"A", "Trash/a - 1.txt", now, now},
                  {"B", "Trash/b.txt", now, now},
                  {"P", "Work/p.txt", text(ahead + 1), now},  // Pending: nothing moves
                  {"S", "Workshop/s.txt", "1000", "5"}}));
  EXPECT_EQ(diskTree(),
            (Labels{"Trash/a - 1.txt", "Trash/a.txt", "Trash/b.txt", "Workshop/s.txt"}));
  EXPECT_EQ(readFile(at("Trash/a.txt")), "untracked");
  EXPECT_EQ(readFile(at("Trash/a - 1.txt")), "copy of A");
  // L-twin had stamp 2000 yet ends at ahead + 1 like L-2013: rows of one label share a stamp that
  // exceeds the highest among them. L-gone has no Active row and is left untouched.
  EXPECT_EQ(labelTable(), (Rows{{"L-work", "Folder/Work", "0", now, now},
                                {"L-2013", "Folder/Work/2013", "0", text(ahead + 1), now},
                                {"L-twin", "Folder/Work/2013", "0", text(ahead + 1), now},
                                {"L-gone", "Folder/Work/gone", "0", "3000", "5"},
                                {"L-shop", "Folder/Workshop", "1", "1000", "5"}}));
  EXPECT_EQ(hooks.notifications(), 1);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(LabelAdminTest, DeletingATagKeepsItsParentAndSiblings) {
  insertFile({"F", "X/f.txt", "f.txt", 1, {"Tag/a", "Tag/a/b", "Folder/X"}});
  // "Tag/ab" shares its first characters with "Tag/a" without being below it, so both deletions
  // must pass it by.
  insertFile({"G", "Inbox/g.txt", "g.txt", 1, {"Tag/ab", "Folder/Inbox"}});
  insertFile({"H", "Inbox/h.txt", "h.txt", 2, {"Tag/a"}});
  insertLabelRow("L-a", "Tag/a", 1, 1000);
  insertLabelRow("L-ab", "Tag/ab", 1, 1000);
  insertLabelRow("L-a-b", "Tag/a/b", 1, 1000);

  trellis_deleteLabel("Tag/a/b");
  EXPECT_EQ(labelsOf("F"), (Labels{"Tag/a", "Folder/X"}));  // the parent stays
  EXPECT_EQ(labelTable(), (Rows{{"L-a", "Tag/a", "1", "1000", "5"},
                                {"L-a-b", "Tag/a/b", "0", now, now},
                                {"L-ab", "Tag/ab", "1", "1000", "5"}}));

  // One second later, so the second deletion's stamps are 1000 ms higher and can be told from the
  // first's.
  clock.advance(1);
  trellis_deleteLabel("Tag/a");
  EXPECT_EQ(labelsOf("F"), (Labels{"Folder/X"}));
  EXPECT_EQ(labelsOf("G"), (Labels{"Tag/ab", "Folder/Inbox"}));
  EXPECT_EQ(labelsOf("H"), (Labels{"Folder/Inbox"}));  // left without a folder
  EXPECT_EQ(column("G", "globaltime"), "1000");
  // The slash sorts before "b", so the order is Tag/a, Tag/a/b, Tag/ab, and indexes 0 and 2 are
  // L-a and L-ab.
  EXPECT_EQ(labelTable()[0], (std::vector<std::string>{"L-a", "Tag/a", "0", text(kEditNowMs + 1000),
                                                       text(kEditNowMs + 1000)}));
  EXPECT_EQ(labelTable()[2], (std::vector<std::string>{"L-ab", "Tag/ab", "1", "1000", "5"}));
  // F keeps Folder/X, so its copy stays put. H is Pending and gains a folder label but no file.
  EXPECT_EQ(diskTree(), (Labels{"Inbox/g.txt", "X/f.txt"}));
  EXPECT_EQ(hooks.notifications(), 2);
}

TEST_F(LabelAdminTest, FailedDeletionLeavesEveryCopyWhereItsRowSays) {
  insertFile({"A", "Work/a.txt", "a.txt", 1, {"Folder/Work"}});
  insertFile({"B", "Work/2013/b.txt", "b.txt", 1, {"Folder/Work", "Folder/Work/2013"}});
  insertLabelRow("L-work", "Folder/Work", 1, 1000);
  // Whole rows are compared, so a stamp or path that outlived the failure shows up. Reading
  // filelabels by rowid also catches labels put back in another order.
  const Rows filesBefore = sqlRows(db(), "SELECT * FROM files ORDER BY id");
  const Rows labelsBefore = sqlRows(db(), "SELECT * FROM filelabels ORDER BY rowid");
  // Every copy has moved into the trash by the time the tombstone is written.
  sqlExec(db(),
          "CREATE TRIGGER test_failure BEFORE UPDATE ON labels "
          "BEGIN SELECT RAISE(ABORT, 'test abort'); END");

  trellis_deleteLabel("Folder/Work");

  EXPECT_EQ(sqlRows(db(), "SELECT * FROM files ORDER BY id"), filesBefore);
  EXPECT_EQ(sqlRows(db(), "SELECT * FROM filelabels ORDER BY rowid"), labelsBefore);
  EXPECT_EQ(labelTable(), (Rows{{"L-work", "Folder/Work", "1", "1000", "5"}}));
  // Rolling back the database does not return files, so the copies have to be moved back
  // separately to match the restored paths.
  EXPECT_EQ(diskTree(), (Labels{"Work/2013/b.txt", "Work/a.txt"}));
  EXPECT_EQ(hooks.notifications(), 0);
  // This must be an ASSERT, because the next statement reads the first message and would run past
  // an empty list.
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].find("test abort"), std::string::npos);
}

TEST_F(LabelAdminTest, MovingAFolderRebasesFilesRowsAndTombstones) {
  const int64_t ahead = kEditNowMs + 9000;
  insertFile({"A", "Work/2013/a.txt", "a.txt", 1, {"Folder/Work", "Folder/Work/2013"}});
  insertFile({"P", "Work/p.txt", "p.txt", 2, {"Folder/Work", "Tag/x"}});
  // The stamp ahead of the clock shows that a renamed row follows the same rule as a deleted one:
  // it ends at ahead + 1.
  insertLabelRow("L-work", "Folder/Work", 1, ahead);
  insertLabelRow("L-2013", "Folder/Work/2013", 1, 1000);
  insertLabelRow("L-twin", "Folder/Work/2013", 0, 2000);  // moves with its Active twin
  insertLabelRow("L-gone", "Folder/Work/gone", 0, 3000);  // a lone tombstone stays

  trellis_moveLabel("Folder/Work", "Folder/Old/Work");

  // The old label is replaced at the front of each label, so "Folder/Work/2013" becomes
  // "Folder/Old/Work/2013", and the target's missing ancestor "Folder/Old" is added last.
  EXPECT_EQ(labelsOf("A"), (Labels{"Folder/Old/Work", "Folder/Old/Work/2013", "Folder/Old"}));
  EXPECT_EQ(labelsOf("P"), (Labels{"Folder/Old/Work", "Tag/x", "Folder/Old"}));
  // P is relabelled and stamped, but its path stays Work/p.txt because a Pending file has no copy
  // to move.
  EXPECT_EQ(sqlRows(db(), "SELECT id, path, globaltime, localtime FROM files ORDER BY id"),
            (Rows{{"A", "Old/Work/2013/a.txt", now, now}, {"P", "Work/p.txt", now, now}}));
  EXPECT_EQ(diskTree(), (Labels{"Old/Work/2013/a.txt"}));
  // The target also gets a row of its own beside the renamed L-work, so two Active rows carry
  // "Folder/Old/Work". They have different stamps, since the new row has no earlier one to exceed.
  EXPECT_EQ(labelTable(), (Rows{{"NEW", "Folder/Old", "1", now, now},
                                {"L-work", "Folder/Old/Work", "1", text(ahead + 1), now},
                                {"NEW", "Folder/Old/Work", "1", now, now},
                                {"L-twin", "Folder/Old/Work/2013", "0", now, now},
                                {"L-2013", "Folder/Old/Work/2013", "1", now, now},
                                {"L-gone", "Folder/Work/gone", "0", "3000", "5"}}));
  EXPECT_EQ(hooks.notifications(), 1);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(LabelAdminTest, MovingIntoItsOwnSubtreeLeavesNoStrayRow) {
  insertFile({"F", "Inbox/f.txt", "f.txt", 1, {"Tag/a/x", "Tag/a", "Folder/Inbox"}});
  insertFile({"G", "Inbox/g.txt", "g.txt", 1, {"Tag/a", "Tag/a", "Tag/z"}, kEditNowMs + 9000});
  insertLabelRow("L-a", "Tag/a", 1, 1000);
  insertLabelRow("L-x", "Tag/a/x", 1, 1000);
  insertLabelRow("L-x-dead", "Tag/a/x", 0, 1000);

  trellis_renameLabel("Tag/a", "a/b");  // the same as moving Tag/a to Tag/a/b

  EXPECT_EQ(labelsOf("F"), (Labels{"Tag/a/b/x", "Tag/a/b", "Folder/Inbox", "Tag/a"}));
  // Held twice, rebased once, stamped once; the other tag of the kind goes.
  EXPECT_EQ(labelsOf("G"), (Labels{"Tag/a/b", "Tag/a/b", "Tag/a"}));
  // Two labels of G were rebased but the row grew by 1 only; stamping once per label would give
  // 9002.
  EXPECT_EQ(column("G", "globaltime"), text(kEditNowMs + 9001));
  // The target lies below the label being moved. A row made for Tag/a/b before the renaming would
  // itself be caught by it and end as Tag/a/b/b, so no such row may appear here.
  EXPECT_EQ(labelTable(), (Rows{{"NEW", "Tag/a", "1", now, now},
                                {"L-a", "Tag/a/b", "1", now, now},
                                {"NEW", "Tag/a/b", "1", now, now},
                                {"L-x-dead", "Tag/a/b/x", "0", now, now},
                                {"L-x", "Tag/a/b/x", "1", now, now}}));
  EXPECT_EQ(diskTree(), (Labels{"Inbox/f.txt", "Inbox/g.txt"}));
  EXPECT_EQ(hooks.notifications(), 1);
}

TEST_F(LabelAdminTest, MovingADeletedLabelIntoItsSubtreeKeepsTheTargetActive) {
  // Only the target has an Active row: the move renames it one level deeper,
  // and the target itself must still be a label afterwards.
  insertFile({"F", "Inbox/f.txt", "f.txt", 1, {"Tag/a", "Tag/a/b", "Folder/Inbox"}});
  insertLabelRow("L-a", "Tag/a", 0, 1000);
  insertLabelRow("L-b", "Tag/a/b", 1, 1000);

  trellis_moveLabel("Tag/a", "Tag/a/b");

  // Each label is rebased exactly once: Tag/a becomes Tag/a/b and the old Tag/a/b becomes
  // Tag/a/b/b. Applying the rule again to its own result would push the first one deeper too.
  EXPECT_EQ(labelsOf("F"), (Labels{"Tag/a/b", "Tag/a/b/b", "Folder/Inbox", "Tag/a"}));
  // L-a is a lone tombstone, so it is not renamed; it is revived under its own id, because Tag/a
  // is an ancestor of the target. L-b moves away from Tag/a/b, which is why that label needs a new
  // row.
  EXPECT_EQ(labelTable(), (Rows{{"L-a", "Tag/a", "1", now, now},
                                {"NEW", "Tag/a/b", "1", now, now},
                                {"L-b", "Tag/a/b/b", "1", now, now}}));
  EXPECT_EQ(hooks.notifications(), 1);
}

TEST_F(LabelAdminTest, MovingAFolderIntoATagLeavesItsFilesInTheInbox) {
  insertFile({"A", "Work/2013/a.txt", "a.txt", 1, {"Folder/Work", "Folder/Work/2013", "Tag/x"}});
  insertLabelRow("L-work", "Folder/Work", 1, 1000);

  trellis_moveLabel("Folder/Work", "Tag/Work");

  // No Folder label is left and none is added, yet the copy goes to Inbox: that is where a file
  // without a folder label is kept.
  EXPECT_EQ(labelsOf("A"), (Labels{"Tag/Work", "Tag/Work/2013", "Tag/x"}));
  EXPECT_EQ(column("A", "path"), "Inbox/a.txt");
  EXPECT_EQ(diskTree(), (Labels{"Inbox/a.txt"}));
  // "Tag" gets no row, although it stands above the target: labels without a slash are not
  // created.
  EXPECT_EQ(labelTable(),
            (Rows{{"L-work", "Tag/Work", "1", now, now}, {"NEW", "Tag/Work", "1", now, now}}));
}

TEST_F(LabelAdminTest, RenamingReplacesTheLastComponent) {
  insertFile({"A", "Work/2013/a.txt", "a.txt", 1, {"Folder/Work", "Folder/Work/2013"}});
  insertLabelRow("L-2013", "Folder/Work/2013", 1, 1000);
  // A label without a slash can have a row, and renaming it replaces the whole text.
  insertLabelRow("L-x", "x", 1, 1000);

  trellis_renameLabel("Folder/Work/2013", "2014");
  trellis_renameLabel("x", "y");

  // Folder/Work was listed first and now comes last: the ancestor is added again after the renamed
  // label.
  EXPECT_EQ(labelsOf("A"), (Labels{"Folder/Work/2014", "Folder/Work"}));
  EXPECT_EQ(diskTree(), (Labels{"Work/2014/a.txt"}));
  // "y" has only the renamed row, while "Folder/Work/2014" also gets a new one, since new rows are
  // made only for labels with a slash.
  EXPECT_EQ(labelTable(), (Rows{{"NEW", "Folder/Work", "1", now, now},
                                {"L-2013", "Folder/Work/2014", "1", now, now},
                                {"NEW", "Folder/Work/2014", "1", now, now},
                                {"L-x", "y", "1", now, now}}));
  EXPECT_EQ(hooks.notifications(), 2);
}

TEST_F(LabelAdminTest, FailedMovePutsEveryCopyBack) {
  insertFile({"A", "Work/a.txt", "a.txt", 1, {"Folder/Work"}});
  insertFile({"B", "Work/2013/b.txt", "b.txt", 1, {"Folder/Work", "Folder/Work/2013"}});
  insertLabelRow("L-work", "Folder/Work", 1, 1000);
  const Rows filesBefore = sqlRows(db(), "SELECT * FROM files ORDER BY id");
  // The rows are renamed last, after every copy has moved.
  sqlExec(db(),
          "CREATE TRIGGER test_failure BEFORE UPDATE OF label ON labels "
          "BEGIN SELECT RAISE(ABORT, 'test abort'); END");

  // The trigger reacts only to updates that set the label column, so changes to state or stamps
  // alone do not set it off.
  trellis_moveLabel("Folder/Work", "Folder/Old");

  EXPECT_EQ(sqlRows(db(), "SELECT * FROM files ORDER BY id"), filesBefore);
  EXPECT_EQ(labelsOf("B"), (Labels{"Folder/Work", "Folder/Work/2013"}));
  // A "NEW" row here would mean that the row for Folder/Old had outlived the rollback.
  EXPECT_EQ(labelTable(), (Rows{{"L-work", "Folder/Work", "1", "1000", "5"}}));
  EXPECT_EQ(diskTree(), (Labels{"Work/2013/b.txt", "Work/a.txt"}));
  EXPECT_EQ(hooks.notifications(), 0);
  EXPECT_EQ(log.errors().size(), 1u);
}

// Deleting an unknown label writes no tombstone. Moving one still creates the target and its
// ancestor as Active labels. Each call sends one notification, which makes 2.
TEST_F(LabelAdminTest, LabelsNobodyCarriesStillMakeOneChange) {
  trellis_deleteLabel("Tag/none");
  EXPECT_TRUE(labelTable().empty());
  trellis_moveLabel("Tag/none", "Tag/new/place");
  EXPECT_EQ(labelTable(),
            (Rows{{"NEW", "Tag/new", "1", now, now}, {"NEW", "Tag/new/place", "1", now, now}}));
  EXPECT_EQ(hooks.notifications(), 2);
}

// Everything after the last slash is replaced, and the new name may hold slashes of its own.
// Without a slash the whole label is replaced; after a trailing slash the last component is empty,
// so the name is simply appended.
TEST(SiblingLabel, ReplacesTheLastComponent) {
  EXPECT_EQ(siblingLabel("Tag/a/b", "c"), "Tag/a/c");
  EXPECT_EQ(siblingLabel("Tag/a", "a/b"), "Tag/a/b");
  EXPECT_EQ(siblingLabel("x", "y"), "y");
  EXPECT_EQ(siblingLabel("Tag/", "n"), "Tag/n");
}

TEST_F(CreateLabelTest, MakesLabelsAndAncestorsActiveInOneChange) {
  insertLabelRow("OLD", "Tag/a", 0, kEditNowMs + 5000);  // a tombstone stamped ahead of the clock
  const char* labels[] = {"Tag/a/b", "Folder/Work", "x"};
  trellis_createLabels(3, labels);

  // Three labels were passed and three rows result, but not the same three: "x" has no slash and
  // gets none, while Tag/a comes in as the ancestor of Tag/a/b.
  const Rows rows =
      sqlRows(db(), "SELECT label, state, globaltime, localtime FROM labels ORDER BY label");
  EXPECT_EQ(rows, (Rows{{"Folder/Work", "1", text(kEditNowMs), text(kEditNowMs)},
                        {"Tag/a", "1", text(kEditNowMs + 5001), text(kEditNowMs)},
                        {"Tag/a/b", "1", text(kEditNowMs), text(kEditNowMs)}}));
  // The tombstone is revived in place and keeps its id instead of gaining a second row.
  EXPECT_EQ(sqlRows(db(), "SELECT id FROM labels WHERE label = 'Tag/a'"), Rows{{"OLD"}});
  EXPECT_EQ(hooks.notifications(), 1);

  // The counter starts again, so the 2 below covers just these two calls. An empty list may come
  // with a null pointer, and it counts as a change as well.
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
  // Only Tag/b is refused, so the empty table shows that Tag/a was not kept on its own: the labels
  // of one call are written together or not at all.
  const char* labels[] = {"Tag/a", "Tag/b"};
  trellis_createLabels(2, labels);
  EXPECT_EQ(sqlRows(db(), "SELECT count(*) FROM labels"), Rows{{"0"}});
  EXPECT_EQ(hooks.notifications(), 0);
  EXPECT_EQ(log.errors().size(), 1u);
}

}  // namespace
