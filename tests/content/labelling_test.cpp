// Labelling files through the exports, and the folder moves that go with it.
#include <gtest/gtest.h>

#include "api/trellis.h"
#include "content/content_store.h"
#include "content/database.h"
#include "support/content_fixture.h"

using namespace content_test;

using namespace trellis::content;

namespace {

using Labels = std::vector<std::string>;

// Drives the labelling exports on real files and checks three things together: the labels stored,
// the path in the row and the copy on disk. Each test adds files through the export, changes their
// labels, then reads the result back through trellis_getLabels, SQL and the file system. The
// helpers turn C++ strings into the pointer arrays the exports take. The hooks and the log
// inherited from the fixture count notifications and errors, so tests that need a count from zero
// reset the hooks first.
class LabellingTest : public ConfiguredStoreTest {
 public:
  // A Local file added through the export, then labelled into `labels`.
  std::string add(const std::string& name, const Labels& labels = {},
                  const std::string& contents = "data") {
    const std::string path = writeFile(root / ("incoming/" + name + ".src"), contents);
    char* raw = trellis_addFile(path.c_str(), name.c_str(), "");
    const std::string id = raw;
    releaseString(raw);
    // Without labels the file stays where the export puts it, under Folder/Inbox. With labels a
    // second export call follows, which sends its own notification.
    if (!labels.empty()) setLabels(id, labels);
    return id;
  }
  void setLabels(const std::string& id, const Labels& labels) {
    std::vector<const char*> texts;
    // The pointers borrow from `labels`, so they hold just as long as that list is alive and
    // unchanged.
    for (const auto& label : labels) texts.push_back(label.c_str());
    trellis_setLabels(id.c_str(), static_cast<int32_t>(texts.size()), texts.data());
  }
  void addLabel(const std::vector<std::string>& ids, const char* label) {
    std::vector<const char*> texts;
    for (const auto& id : ids) texts.push_back(id.c_str());
    trellis_addLabel(static_cast<int32_t>(texts.size()), texts.data(), label);
  }
  void removeLabel(const std::vector<std::string>& ids, const char* label) {
    std::vector<const char*> texts;
    for (const auto& id : ids) texts.push_back(id.c_str());
    trellis_removeLabel(static_cast<int32_t>(texts.size()), texts.data(), label);
  }
  Labels labelsOf(const std::string& id) {
    StringArray array = trellis_getLabels(id.c_str());
    Labels result(array.items, array.items + array.count);
    releaseStringArray(array.count, array.items);
    return result;
  }
  std::string pathOf(const std::string& id) {
    // The at() calls throw when no row has this id, so a lost row ends the test instead of reading
    // past an empty result.
    return sqlRows(db(), "SELECT path FROM files WHERE id = '" + id + "'").at(0).at(0);
  }
  int64_t column(const std::string& id, const std::string& name) {
    return std::stoll(
        sqlRows(db(), "SELECT " + name + " FROM files WHERE id = '" + id + "'").at(0).at(0));
  }
};

TEST_F(LabellingTest, FolderLabelMovesTheCopyOntoAFreeName) {
  // Takes the name a.txt in Inbox, so that the later move there has to pick another one.
  const std::string inboxTwin = add("a.txt");  // holds Inbox/a.txt
  const std::string id = add("a.txt", {"Folder/Work"}, "work copy");
  EXPECT_EQ(pathOf(id), "Work/a.txt");
  EXPECT_EQ(readFile(dir() + "/Work/a.txt"), "work copy");

  // As if the copy had been edited on disk since the library wrote it.
  sqlExec(db(), "UPDATE files SET localmtime = 1 WHERE id = '" + id + "'");
  // A new folder label replaces the old one. Since Inbox/a.txt is taken, the number goes in front
  // of the extension: a - 1.txt.
  addLabel({id}, "Folder/Inbox");
  EXPECT_EQ(pathOf(id), "Inbox/a - 1.txt");
  EXPECT_EQ(readFile(dir() + "/Inbox/a - 1.txt"), "work copy");
  EXPECT_FALSE(exists(dir() + "/Work/a.txt"));
  EXPECT_EQ(labelsOf(id), (Labels{"Folder/Inbox"}));
  // The move keeps the evidence of the edit, so the change check still sees it.
  EXPECT_EQ(column(id, "localmtime"), 1);
  const std::string moved = dir() + "/Inbox/a - 1.txt";
  const char* paths[] = {moved.c_str()};
  // The stored time 1 differs from that of the file on disk, so the check reports a change and
  // records the newer time.
  EXPECT_TRUE(trellis_checkIfExternallyModified(1, paths));
  EXPECT_GT(column(id, "localmtime"), 1);
  EXPECT_EQ(pathOf(inboxTwin), "Inbox/a.txt");
}

TEST_F(LabellingTest, LabelRulesOfTheFourOperations) {
  const std::string id = add("f.txt", {"Folder/Inbox", "Tag/x"});
  EXPECT_EQ(labelsOf(id), (Labels{"Folder/Inbox", "Tag/x"}));
  // Adding a label first drops those with the same root prefix: Tag/x goes because it starts with
  // Tag/. The ancestor Tag/a is then appended, and the folder label is left alone.
  addLabel({id}, "Tag/a/b");
  EXPECT_EQ(labelsOf(id), (Labels{"Folder/Inbox", "Tag/a/b", "Tag/a"}));
  EXPECT_EQ(pathOf(id), "Inbox/f.txt");

  setLabels(id, {"xy/z", "Tag/q"});
  // A label without a slash is its own root prefix, and the prefix is compared as plain text. So x
  // also drops xy/z, though the two share no component.
  addLabel({id}, "x");
  EXPECT_EQ(labelsOf(id), (Labels{"Tag/q", "Folder/Inbox", "x"}));

  setLabels(id, {"Folder/Work/2013", "Tag/a/b"});
  // Ancestors come after all the given labels, not next to the label they belong to.
  EXPECT_EQ(labelsOf(id), (Labels{"Folder/Work/2013", "Tag/a/b", "Folder/Work", "Tag/a"}));
  EXPECT_EQ(pathOf(id), "Work/2013/f.txt");
  // Removing a parent takes Folder/Work/2013 with it. A file is not left without a folder, so
  // Folder/Inbox is appended and the copy moves back there.
  removeLabel({id}, "Folder/Work");
  EXPECT_EQ(labelsOf(id), (Labels{"Tag/a/b", "Tag/a", "Folder/Inbox"}));
  EXPECT_EQ(pathOf(id), "Inbox/f.txt");
  removeLabel({id}, "Tag/a/b");  // the whole kind goes
  EXPECT_EQ(labelsOf(id), (Labels{"Folder/Inbox"}));

  setLabels(id, {"Folder/A/B"});
  EXPECT_EQ(labelsOf(id), (Labels{"Folder/A/B", "Folder/A"}));
  setLabels(id, {"Tag/x"});
  EXPECT_EQ(labelsOf(id), (Labels{"Tag/x", "Folder/Inbox"}));
  setLabels(id, {"Folder/A", "Folder/B"});  // several folders stay; the first one counts
  EXPECT_EQ(pathOf(id), "A/f.txt");
}

TEST_F(LabellingTest, OnlyTheLocalFileMoves) {
  const std::string local = add("l.txt", {"Folder/A"});
  const std::string pending = add("p.txt", {"Folder/A"});
  // Turns the row to Pending after its copy was placed, so the new label reaches both rows while
  // the path changes just for the Local one.
  sqlExec(db(), "UPDATE files SET state = 2 WHERE id = '" + pending + "'");
  addLabel({local, pending}, "Folder/B");
  EXPECT_EQ(pathOf(local), "B/l.txt");
  EXPECT_EQ(pathOf(pending), "A/p.txt");
  EXPECT_TRUE(exists(dir() + "/A/p.txt"));  // not its copy to move
  EXPECT_EQ(labelsOf(pending), (Labels{"Folder/B"}));
}

TEST_F(LabellingTest, UntrackedFileInTheNewFolderIsKept) {
  // No row knows this file, so a free name has to be looked for on disk as well as in the
  // database.
  writeFile(dir() + "/B/report.pdf", "user's own");
  const std::string id = add("report.pdf", {"Folder/B"}, "ours");
  EXPECT_EQ(pathOf(id), "B/report - 1.pdf");
  EXPECT_EQ(readFile(dir() + "/B/report.pdf"), "user's own");
  EXPECT_EQ(readFile(dir() + "/B/report - 1.pdf"), "ours");
}

TEST_F(LabellingTest, LabelsNamingTheSameDirectoryMoveNothing) {
  const std::string id = add("a.txt", {"Folder/A"});
  // Both labels lead to directory A. Treated as a move, the copy would find its own name taken and
  // end up as a - 1.txt.
  setLabels(id, {"Folder/./A"});
  EXPECT_EQ(pathOf(id), "A/a.txt");
}

TEST_F(LabellingTest, CopyThatCannotMoveKeepsItsPathAndTakesTheLabels) {
  const std::string id = add("a.txt");
  // With the copy gone the move must fail. The row keeps its old path, yet the labels are stored
  // and the failure is logged once.
  std::filesystem::remove(dir() + "/Inbox/a.txt");
  setLabels(id, {"Folder/B"});
  EXPECT_EQ(pathOf(id), "Inbox/a.txt");
  EXPECT_EQ(labelsOf(id), (Labels{"Folder/B"}));
  // One notification comes from adding the file and one from setting the labels, so the failed
  // move does not silence the second.
  EXPECT_EQ(hooks.notifications(), 2);
  EXPECT_EQ(log.errors().size(), 1u);
}

TEST_F(LabellingTest, StampAheadOfTheClockGrowsByOnePerOperation) {
  FixedClock clock(1700000000);
  const std::string id = add("a.txt");
  // Puts the stamp ahead of the fixed clock, which gives 1700000000000 in milliseconds.
  sqlExec(db(), "UPDATE files SET globaltime = 1800000000000 WHERE id = '" + id + "'");
  addLabel({id}, "Tag/a");
  EXPECT_EQ(column(id, "globaltime"), 1800000000001);
  // Two more operations raise ...001 to ...003, one step each. The localtime column follows the
  // clock and not the raised stamp.
  removeLabel({id}, "Tag/a");
  setLabels(id, {"Tag/b"});
  EXPECT_EQ(column(id, "globaltime"), 1800000000003);
  EXPECT_EQ(column(id, "localtime"), 1700000000000);

  const std::string behind = add("b.txt");
  // Here the clock is ahead of the stored stamp, so its own value is used: 10 seconds add 10000
  // milliseconds.
  clock.advance(10);
  setLabels(behind, {"Tag/b"});
  EXPECT_EQ(column(behind, "globaltime"), 1700000010000);
}

TEST_F(LabellingTest, SetFilesLabelsPairsListsWithIds) {
  const std::string a = add("a.txt"), b = add("b.txt");
  char* first[] = {const_cast<char*>("Folder/A")};
  char* second[] = {const_cast<char*>("Tag/t")};
  // Lists belong to ids by position. The third list has no id and is ignored, so surplus lists are
  // not an error.
  const StringArray lists[] = {{1, first}, {1, second}, {1, first}};
  const char* ids[] = {a.c_str(), b.c_str()};
  hooks.reset();
  trellis_setFilesLabels(2, ids, 3, lists);
  EXPECT_EQ(labelsOf(a), (Labels{"Folder/A"}));
  EXPECT_EQ(labelsOf(b), (Labels{"Tag/t", "Folder/Inbox"}));
  EXPECT_EQ(pathOf(a), "A/a.txt");
  EXPECT_EQ(hooks.notifications(), 1);

  // With fewer lists than ids the whole call is turned down: no labels change, no notification is
  // sent and one error is logged.
  trellis_setFilesLabels(2, ids, 1, lists);  // a list missing: refused
  EXPECT_EQ(labelsOf(b), (Labels{"Tag/t", "Folder/Inbox"}));
  EXPECT_EQ(hooks.notifications(), 1);
  EXPECT_EQ(log.errors().size(), 1u);
}

TEST_F(LabellingTest, EachExportCallNotifiesExactlyOnce) {
  const std::string a = add("a.txt"), b = add("b.txt");
  const char* ids[] = {a.c_str(), b.c_str()};
  const char* labels[] = {"Tag/x", "Folder/F"};
  char* list[] = {const_cast<char*>("Tag/y")};
  const StringArray lists[] = {{1, list}, {1, list}};
  // Each entry is one export call. Those without ids or with an unknown id are included because
  // they too must notify exactly once and log nothing.
  struct Call {
    const char* what;
    std::function<void()> run;
  } calls[] = {
      {"addLabel", [&] { trellis_addLabel(2, ids, "Folder/F"); }},
      {"addLabel, no ids", [&] { trellis_addLabel(0, nullptr, "Folder/F"); }},
      {"removeLabel", [&] { trellis_removeLabel(2, ids, "Folder/F"); }},
      {"removeLabel, no ids", [&] { trellis_removeLabel(0, nullptr, "Tag/x"); }},
      {"setLabels", [&] { trellis_setLabels(a.c_str(), 2, labels); }},
      {"setLabels, unknown id", [&] { trellis_setLabels("NOBODY", 2, labels); }},
      {"setFilesLabels", [&] { trellis_setFilesLabels(2, ids, 2, lists); }},
      {"setFilesLabels, no ids", [&] { trellis_setFilesLabels(0, nullptr, 0, nullptr); }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what);
    // Clears the count left by adding the files or by the entry before, so each call is measured
    // alone.
    hooks.reset();
    call.run();
    EXPECT_EQ(hooks.notifications(), 1);
    EXPECT_EQ(hooks.requeries(), 0);
  }
  EXPECT_TRUE(log.errors().empty());
}

// A statement that fails after some copies have moved leaves every copy
// where its row says: the rows roll back and the copies move back.
TEST_F(LabellingTest, FailureInTheMiddleOfAFolderMoveKeepsFilesAndRowsInStep) {
  const std::string a = add("a.txt", {"Folder/A"}), b = add("b.txt", {"Folder/A"});
  // The trigger rejects a change of path for b alone, so the move of a can already be done when
  // the statement fails.
  sqlExec(db(), "CREATE TRIGGER fail BEFORE UPDATE OF path ON files WHEN NEW.id = '" + b +
                    "' BEGIN SELECT RAISE(ABORT, 'injected'); END");
  hooks.reset();
  addLabel({a, b}, "Folder/B");
  // A call that is rolled back sends no notification. The one error logged carries the text raised
  // by the trigger.
  EXPECT_EQ(hooks.notifications(), 0);
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].find("injected"), std::string::npos);
  for (const std::string& id : {a, b}) {
    // Just the directory is compared. The next check then looks for the copy under whatever path
    // the row holds, so row and disk must agree.
    EXPECT_EQ(pathOf(id).substr(0, 2), "A/");
    EXPECT_TRUE(exists(dir() + "/" + pathOf(id)));
    EXPECT_EQ(labelsOf(id), (Labels{"Folder/A"}));
  }
  EXPECT_TRUE(listTree(dir() + "/B").empty());
}

TEST_F(LabellingTest, BlockedCommitKeepsFilesAndRowsInStep) {
  const std::string id = add("a.txt", {"Folder/A"});
  // Keeps the wait for the lock short, since the commit below cannot succeed while the reader is
  // open.
  setBusyTimeoutForTesting(20);
  Database reader = Database::open(db());
  reader.exec("BEGIN TRANSACTION");
  // In SQLite a plain BEGIN takes no lock yet. This first read takes the shared lock that holds
  // back the writer's commit, so it has to come before addLabel.
  readOverallSize(reader);
  addLabel({id}, "Folder/B");
  reader.exec("COMMIT");
  setBusyTimeoutForTesting(-1);
  // The commit is the last step and fails after the move was prepared, so the copy must be back in
  // A to match the row.
  EXPECT_EQ(pathOf(id), "A/a.txt");
  EXPECT_TRUE(exists(dir() + "/A/a.txt"));
  EXPECT_FALSE(exists(dir() + "/B/a.txt"));
  EXPECT_EQ(labelsOf(id), (Labels{"Folder/A"}));
  EXPECT_EQ(log.errors().size(), 1u);
}

// Folder labels from hosts (and peers) never take a copy out of the account
// directory, nor onto the database's own files.
TEST_F(LabellingTest, HostileFolderLabelsStayInside) {
  // The slash in the name becomes an underscore, which turns ../evil.txt into the single file name
  // .._evil.txt.
  const std::string id = add("../evil.txt");
  struct Case {
    const char* label;
    const char* directory;
  } cases[] = {
      {"Folder/../x", "x"},
      {"Folder/a/b", "a/b"},
      {"Folder/..", "Inbox"},
      {"Folder/../../x", "x"},
      {"Folder/.trellis-journal", "_.trellis-journal"},
      {"Folder/a\\..\\..\\..\\y", "a/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same file goes through all cases, each move starting where the last one ended. Parent
    // components are dropped, not resolved: a\..\..\..\y becomes a/y, where resolving would lose
    // the a. Backslashes separate like slashes, and a label with nothing left falls back to Inbox.
    setLabels(id, {c.label});
    EXPECT_EQ(pathOf(id), std::string(c.directory) + "/.._evil.txt");
    EXPECT_TRUE(exists(dir() + "/" + pathOf(id)));
  }
  // Walks the whole scratch directory, so a copy that landed beside the account directory would be
  // found as well.
  for (const std::string& entry : listTree(root.path())) {
    EXPECT_TRUE(entry.rfind("acct", 0) == 0 || entry.rfind("incoming", 0) == 0 || entry == "tmp")
        << entry;
  }
  EXPECT_FALSE(exists(dir() + "/.trellis-journal"));
  // sqlite_master has one row per table, index, view and trigger, so this number must be adapted
  // whenever the schema gains or loses one.
  EXPECT_EQ(sqlRows(db(), "SELECT count(*) FROM sqlite_master"), Rows{{"20"}});
}

}  // namespace
