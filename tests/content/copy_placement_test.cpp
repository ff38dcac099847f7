// Where copies go: folder directories, the choice of a free path for a copy,
// and the move onto it.
#include "content/copy_placement.h"

#include <gtest/gtest.h>

#include "content/content_store.h"
#include "support/content_fixture.h"

using namespace content_test;

using namespace trellis::content;

namespace {

// Wherever a folder label comes from, its directory lies inside the database
// directory and never shadows the store's own files.
TEST(CopyPlacement, FolderDirectoriesStayInside) {
  // Both kinds of slash separate components. Empty components, "." and ".." are dropped, and ".."
  // does not remove the component before it, so "a\..\..\b" gives "a/b". When nothing is left, the
  // directory is "Inbox". A first component such as ".trellis" gets a leading underscore, while
  // the same name one level down stays as it is.
  struct Case {
    const char* label;
    const char* directory;
  } cases[] = {
      {"Folder/Inbox", "Inbox"},
      {"Folder/Work/2013", "Work/2013"},
      {"Folder/../x", "x"},
      {"Folder/..", "Inbox"},
      {"Folder/../../x", "x"},
      {"Folder/a/b", "a/b"},
      {"Folder/a\\..\\..\\b", "a/b"},
      {"Folder//a//./b/", "a/b"},
      {"Folder/", "Inbox"},
      {"Folder/.trellis-journal", "_.trellis-journal"},
      {"Folder/.trellis", "_.trellis"},
      {"Folder/a/.trellis", "a/.trellis"},
      {"Folder/.hidden", ".hidden"},
  };
  for (const Case& c : cases) EXPECT_EQ(folderDirectoryFor(c.label), c.directory) << c.label;

  // The explicit length of 10 keeps the NUL inside the string; without it the constructor would
  // stop after "Folder/a". The NUL becomes an underscore.
  EXPECT_EQ(folderDirectoryFor(std::string("Folder/a\0b", 10)), "a_b");
  const std::string longComponent(300, 'w');
  // Each component is cut by itself: 300 characters become 255, and the "/x" behind them survives.
  EXPECT_EQ(folderDirectoryFor("Folder/" + longComponent + "/x"), std::string(255, 'w') + "/x");
}

// The members are public because the lambdas in the case table reach them through a
// CopyPlacementTest reference, which protected access would not allow from a derived test class.
class CopyPlacementTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The schema must exist before a test runs, since row() inserts straight into the files table.
    // A failed ASSERT here keeps the test body from running.
    ASSERT_TRUE(store.configure(root.path(), "acct", root / "tmp", {}, {}, {}, 0, 0));
    ASSERT_TRUE(store.ensureDatabase());
  }
  std::string chosen(const std::string& name, const std::string& extension,
                     const std::string& folder = "Folder/Inbox") {
    std::string path;
    EXPECT_TRUE(store.runRead("Choosing", [&](Database& db) {
      path = destinationPathFor(db, store.dbDir(), name, extension, folder);
    }));
    return relativePath(path);
  }
  std::string relativePath(const std::string& path) const {
    // Works only for a path below the database directory; the extra 1 drops the slash after it.
    return path.substr(store.dbDir().size() + 1);
  }
  // The values are spliced into the SQL unescaped, so an id or path must not contain a quote. The
  // id is the primary key and can be used once per case. As the cases below show, state 0 is
  // Expired, 1 Local, 2 Pending and 3 Unloaded.
  void row(const std::string& id, const std::string& path, int state) {
    sqlExec(store.databasePath(), "INSERT INTO files(id, path, state) VALUES('" + id + "', '" +
                                      path + "', " + std::to_string(state) + ")");
  }

  ScratchDir root;
  ContentStore store;
  // Second 1000 is millisecond 1000000, the number that appears in the expected "unnamed" names.
  FixedClock clock{1000};
};

// A Local or Unloaded row holds its path, and so does anything on disk, even a directory; Pending
// and Expired rows do not. The number goes before the last dot, giving "archive.tar - 1.gz", and a
// name without a dot gets one at its end.
TEST_F(CopyPlacementTest, FreeNameTable) {
  struct Case {
    const char* what;
    std::function<void(CopyPlacementTest&)> arrange;
    const char* name;
    const char* extension;
    const char* expected;
  } cases[] = {
      {"free", [](CopyPlacementTest&) {}, "report.pdf", "", "Inbox/report.pdf"},
      {"Local row", [](CopyPlacementTest& t) { t.row("L", "Inbox/report.pdf", 1); }, "report.pdf",
       "", "Inbox/report - 1.pdf"},
      {"two Local rows",
       [](CopyPlacementTest& t) {
         t.row("L1", "Inbox/report.pdf", 1);
         t.row("L2", "Inbox/report - 1.pdf", 1);
       },
       "report.pdf", "", "Inbox/report - 2.pdf"},
      {"Pending row only", [](CopyPlacementTest& t) { t.row("P", "Inbox/report.pdf", 2); },
       "report.pdf", "", "Inbox/report.pdf"},
      {"Pending then Unloaded at one path",
       [](CopyPlacementTest& t) {
         // Two rows share the path. A lookup content with the first one could see only the Pending
         // row and call the path free, although the Unloaded row holds it.
         t.row("A", "Inbox/report.pdf", 2);
         t.row("B", "Inbox/report.pdf", 3);
       },
       "report.pdf", "", "Inbox/report - 1.pdf"},
      {"Expired row", [](CopyPlacementTest& t) { t.row("E", "Inbox/report.pdf", 0); }, "report.pdf",
       "", "Inbox/report.pdf"},
      {"untracked file",
       [](CopyPlacementTest& t) { writeFile(t.store.dbDir() + "/Inbox/report.pdf", "user's"); },
       "report.pdf", "", "Inbox/report - 1.pdf"},
      {"untracked directory",
       [](CopyPlacementTest& t) {
         std::filesystem::create_directories(t.store.dbDir() + "/Inbox/report.pdf");
       },
       "report.pdf", "", "Inbox/report - 1.pdf"},
      {"notes", [](CopyPlacementTest& t) { t.row("N", "Inbox/notes", 1); }, "notes", "",
       "Inbox/notes - 1."},
      {"archive.tar.gz", [](CopyPlacementTest& t) { t.row("T", "Inbox/archive.tar.gz", 3); },
       "archive.tar.gz", "", "Inbox/archive.tar - 1.gz"},
      {"unnamed", [](CopyPlacementTest&) {}, "", "jpg", "Inbox/unnamed.1000000.jpg"},
      {"unnamed clash, Pending and Unloaded",
       [](CopyPlacementTest& t) {
         // Number 1000000 is held by the Unloaded row and 1000001 by the file on disk, so counting
         // up ends at 1000002.
         t.row("U1", "Inbox/unnamed.1000000.jpg", 2);
         t.row("U2", "Inbox/unnamed.1000000.jpg", 3);
         writeFile(t.store.dbDir() + "/Inbox/unnamed.1000001.jpg", "x");
       },
       "", "jpg", "Inbox/unnamed.1000002.jpg"},
      {"extension argument does not rename", [](CopyPlacementTest&) {}, "photo.jpg", "png",
       "Inbox/photo.jpg"},
      // The numbers in use come from the folder's rows, the smallest free
      // one is taken, and a file on disk still takes its number.
      {"gaps, other states and untracked files",
       [](CopyPlacementTest& t) {
         // The plain name is taken, then 1 by a row, 2 by a file despite its Pending row, 3 by a
         // row and 4 by a file. That leaves 5; the row with 10 does not push the choice to 11.
         t.row("A", "Inbox/a.txt", 1);
         t.row("A1", "Inbox/a - 1.txt", 1);
         t.row("A2", "Inbox/a - 2.txt", 2);  // Pending: free
         t.row("A3", "Inbox/a - 3.txt", 3);
         t.row("A10", "Inbox/a - 10.txt", 1);
         t.row("B2", "Inbox/ab - 2.txt", 1);  // another name sharing the prefix
         t.row("W2", "Work/a - 2.txt", 1);    // another folder
         writeFile(t.store.dbDir() + "/Inbox/a - 2.txt", "user's");
         writeFile(t.store.dbDir() + "/Inbox/a - 4.txt", "user's");
       },
       "a.txt", "", "Inbox/a - 5.txt"},
      {"numbers that are not the form",
       [](CopyPlacementTest& t) {
         // Only this row is in the way. The other three resemble "a - 1.txt" without being equal
         // to it, so number 1 is still free.
         t.row("A", "Inbox/a.txt", 1);
         t.row("X", "Inbox/a - 01.txt", 1);
         t.row("Y", "Inbox/a - 1.txt.txt", 1);
         t.row("Z", "Inbox/a - 1x.txt", 1);
       },
       "a.txt", "", "Inbox/a - 1.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases reuse ids and file names, so rows and files from the case before must go first; a
    // leftover file would take a name and shift the expected number.
    sqlExec(store.databasePath(), "DELETE FROM files");
    std::filesystem::remove_all(store.dbDir() + "/Inbox");
    c.arrange(*this);
    EXPECT_EQ(chosen(c.name, c.extension), c.expected);
  }
}

TEST_F(CopyPlacementTest, FolderDirectories) {
  EXPECT_EQ(chosen("a.txt", "", "Folder/Work/2013"), "Work/2013/a.txt");
  EXPECT_EQ(chosen("a.txt", "", "Folder/../../x"), "x/a.txt");
  // A slash in the file name is replaced instead of starting a new component, so the name cannot
  // lead out of its folder.
  EXPECT_EQ(chosen("../a.txt", "", "Folder/.trellis-journal"), "_.trellis-journal/.._a.txt");
}

// A file that appears at the chosen path between the choice and the move is
// neither replaced nor given up on: the next free name is taken.
TEST_F(CopyPlacementTest, MoveNeverReplacesAFileThatAppearedMeanwhile) {
  const std::string source = writeFile(root / "incoming/report.pdf", "ours");
  // The hook lambda captures nothing and can reach this string only because it is static. It is
  // cleared because a static keeps its value if the test is repeated in one process.
  static std::string dropped;
  dropped.clear();
  setBeforeMoveHookForTesting([](const std::string& destination) {
    // Only the first destination gets a rival file. Dropping one at every destination would take
    // each further name as well.
    if (dropped.empty()) {
      dropped = destination;
      writeFile(destination, "theirs");
    }
  });
  std::string destination;
  const bool ok = store.runWrite("Moving", [&](Database&, WriteTransaction& tx) {
    destination = moveToFreeName(tx, "F", source, "report.pdf", "", "Folder/Inbox");
  });
  // Removed before the ASSERT, which may leave the test early and would otherwise keep the hook in
  // place for later tests.
  setBeforeMoveHookForTesting(nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(relativePath(dropped), "Inbox/report.pdf");
  EXPECT_EQ(relativePath(destination), "Inbox/report - 1.pdf");
  EXPECT_EQ(readFile(dropped), "theirs");
  EXPECT_EQ(readFile(destination), "ours");
}

TEST_F(CopyPlacementTest, FailedMoveReportsNoDestination) {
  // A starting value other than "" proves that the empty result was really assigned.
  std::string destination = "unset";
  // A move that fails is reported through the empty path alone; the surrounding write still
  // succeeds.
  ASSERT_TRUE(store.runWrite("Moving", [&](Database&, WriteTransaction& tx) {
    destination = moveToFreeName(tx, "F", root / "missing", "a.txt", "", "Folder/Inbox");
  }));
  EXPECT_EQ(destination, "");
}

}  // namespace
