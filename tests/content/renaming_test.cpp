// Renaming and redating files: where copies go, the new stamps, the rows left
// alone, and one notification per call.
#include <gtest/gtest.h>

#include <string>

#include "api/trellis.h"
#include "content/editing_fixture.h"

using namespace content_test;

namespace {

using RenameTest = EditingTest;
using RedateTest = EditingTest;

struct RenameCase {
  const char* scenario;
  const char* path;    // where the Local copy lies
  const char* labels;  // "" or one folder label
  const char* newName;
  const char* newExtension;
  const char* expectedPath;
};

TEST_F(RenameTest, LocalCopyMovesWithinItsFolder) {
  const RenameCase cases[] = {
      {"plain", "Inbox/a.txt", "", "b.txt", "", "Inbox/b.txt"},
      {"same name takes the numbered form", "Inbox/a.txt", "", "a.txt", "", "Inbox/a - 1.txt"},
      {"stays in a deep folder", "Work/Q1/a.txt", "Folder/Work/Q1", "c.doc", "", "Work/Q1/c.doc"},
      {"empty name gives the unnamed form", "Inbox/a.txt", "", "", "jpg",
       "Inbox/unnamed.1700000000000.jpg"},
      {"a name cannot leave the folder", "Inbox/a.txt", "", "../../x.txt", "", "Inbox/.._.._x.txt"},
  };
  int n = 0;
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string id = "F" + std::to_string(n++);
    std::vector<std::string> labels;
    if (*c.labels != '\0') labels = {c.labels, "Folder/Work"};
    insertFile({id, c.path, "a.txt", 1, labels});
    hooks.reset();

    trellis_renameFile(id.c_str(), c.newName, c.newExtension);

    EXPECT_EQ(column(id, "path"), c.expectedPath);
    EXPECT_EQ(column(id, "name"), c.newName);
    EXPECT_EQ(column(id, "extension"), "txt");
    EXPECT_EQ(column(id, "globaltime"), text(kEditNowMs));
    EXPECT_EQ(column(id, "localtime"), text(kEditNowMs));
    // The row's localmtime (0) does not match the copy: a rename keeps it so,
    // and the change check still looks at the copy.
    EXPECT_EQ(column(id, "localmtime"), "0");
    EXPECT_EQ(readFile(at(c.expectedPath)), "copy of " + id);
    EXPECT_FALSE(exists(at(c.path)));
    EXPECT_EQ(hooks.notifications(), 1);
    // Clear the way for the next case.
    sqlExec(db(), "DELETE FROM files; DELETE FROM filelabels");
    std::filesystem::remove_all(at("Inbox"));
  }
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(RenameTest, RemoteFileKeepsItsRowAndAnotherFilesCopyStays) {
  // B is Pending: its stale path now holds A's copy, which must not move.
  insertFile({"A", "Inbox/a.txt", "a.txt", 1, {}, 1000});
  insertFile({"B", "Inbox/a.txt", "old.txt", 2, {}, 1000});
  insertFile({"U", "Inbox/u.txt", "u.txt", 3, {}, 1000});
  insertFile({"E", "", "e.txt", 0, {}, 1000});
  for (const char* id : {"B", "U", "E", "UNKNOWN"}) {
    SCOPED_TRACE(id);
    hooks.reset();
    trellis_renameFile(id, "new.txt", "");
    EXPECT_EQ(hooks.notifications(), 1);  // peers are told all the same
  }
  EXPECT_EQ(readFile(at("Inbox/a.txt")), "copy of A");
  EXPECT_FALSE(exists(at("Inbox/new.txt")));
  EXPECT_EQ(sqlRows(db(), "SELECT id, path, name, globaltime FROM files ORDER BY id"),
            (Rows{{"A", "Inbox/a.txt", "a.txt", "1000"},
                  {"B", "Inbox/a.txt", "old.txt", "1000"},
                  {"E", "", "e.txt", "1000"},
                  {"U", "Inbox/u.txt", "u.txt", "1000"}}));
}

TEST_F(RenameTest, TakesAPendingFilesPathWhenNothingLiesThere) {
  insertFile({"P", "Inbox/b.txt", "b.txt", 2});
  insertFile({"A", "Inbox/a.txt", "a.txt", 1});
  trellis_renameFile("A", "b.txt", "");
  EXPECT_EQ(column("A", "path"), "Inbox/b.txt");
  EXPECT_EQ(readFile(at("Inbox/b.txt")), "copy of A");
}

TEST_F(RenameTest, EditOnDiskStaysVisibleToTheChangeCheck) {
  insertFile({"A", "Inbox/a.txt", "a.txt", 1});
  writeFile(at("Inbox/a.txt"), "edited on disk, not yet seen");
  trellis_renameFile("A", "b.txt", "");
  ASSERT_EQ(column("A", "path"), "Inbox/b.txt");
  const std::string moved = at("Inbox/b.txt");
  const char* paths[] = {moved.c_str()};
  EXPECT_TRUE(trellis_checkIfExternallyModified(1, paths));
  EXPECT_EQ(column("A", "size"), "28");
  EXPECT_NE(column("A", "localmtime"), "0");
}

TEST_F(RenameTest, MissingCopyKeepsTheRow) {
  insertFile({"A", "Inbox/a.txt", "a.txt", 1});
  std::filesystem::remove(at("Inbox/a.txt"));
  trellis_renameFile("A", "b.txt", "");
  EXPECT_EQ(column("A", "path"), "Inbox/a.txt");
  EXPECT_EQ(column("A", "name"), "a.txt");
  EXPECT_EQ(column("A", "globaltime"), "1000");
  EXPECT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(hooks.notifications(), 1);
}

TEST_F(RenameTest, FailedRowUpdateMovesTheCopyBack) {
  insertFile({"A", "Inbox/a.txt", "a.txt", 1});
  failFileUpdateWhen("NEW.path <> OLD.path");
  trellis_renameFile("A", "b.txt", "");
  EXPECT_EQ(readFile(at("Inbox/a.txt")), "copy of A");
  EXPECT_FALSE(exists(at("Inbox/b.txt")));
  EXPECT_EQ(sqlRows(db(), "SELECT path, name, globaltime, localmtime FROM files"),
            (Rows{{"Inbox/a.txt", "a.txt", "1000", "0"}}));
  EXPECT_EQ(hooks.notifications(), 0);
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].find("test abort"), std::string::npos);
}

TEST_F(RedateTest, SetsDatesAndStampsEachFileOnce) {
  const int64_t ahead = kEditNowMs + 60000;  // a peer's stamp from a clock that runs ahead
  insertFile({"A", "Inbox/a.txt", "a.txt", 1, {}, 1000});
  insertFile({"B", "Inbox/b.txt", "b.txt", 2, {}, ahead});
  insertFile({"C", "Inbox/c.txt", "c.txt", 1, {}, 1000});
  const char* ids[] = {"A", "B", "UNKNOWN", "B"};
  trellis_redateFiles(4, ids, -86400000);  // a date before 1970 is a date too

  const std::string select = "SELECT id, ftime, globaltime, localtime FROM files ORDER BY id";
  EXPECT_EQ(sqlRows(db(), select),
            (Rows{{"A", "-86400000", text(kEditNowMs), text(kEditNowMs)},
                  {"B", "-86400000", text(ahead + 1), text(kEditNowMs)},  // once, not twice
                  {"C", "10", "1000", "5"}}));
  EXPECT_EQ(hooks.notifications(), 1);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(RedateTest, EmptyListStillNotifies) {
  insertFile({"A", "Inbox/a.txt", "a.txt", 1, {}, 1000});
  trellis_redateFiles(0, nullptr, 99);
  EXPECT_EQ(sqlRows(db(), "SELECT ftime, globaltime, localtime FROM files"),
            (Rows{{"10", "1000", "5"}}));
  EXPECT_EQ(hooks.notifications(), 1);
}

TEST_F(RedateTest, FailureRollsBackEveryRowAndDoesNotNotify) {
  insertFile({"A", "Inbox/a.txt", "a.txt", 1, {}, 1000});
  insertFile({"B", "Inbox/b.txt", "b.txt", 1, {}, 1000});
  failFileUpdateWhen("NEW.id = 'B' AND NEW.ftime <> OLD.ftime");
  const char* ids[] = {"A", "B"};
  trellis_redateFiles(2, ids, 77);
  EXPECT_EQ(sqlRows(db(), "SELECT ftime, globaltime, localtime FROM files ORDER BY id"),
            (Rows{{"10", "1000", "5"}, {"10", "1000", "5"}}));
  EXPECT_EQ(hooks.notifications(), 0);
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].find("test abort"), std::string::npos);
}

}  // namespace
