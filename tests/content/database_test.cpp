// The content database: its schema, its refusals, and the transaction that
// undoes file changes.
#include "content/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "api/trellis.h"
#include "content/change_journal.h"
#include "content/content_store.h"
#include "content/paths.h"
#include "content/set_aside.h"
#include "content/stored_values.h"
#include "content/write_transaction.h"
#include "foundation/files.h"
#include "support/content_fixture.h"
#include "support/platform_override.h"

using namespace content_test;

namespace {

// Each test has its own ContentStore, separate from the instance behind the exported functions.
// SetUp configures it but creates no database, so a test can put something else at the database
// path before the first call that opens it.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.configure(root.path(), "acct", root / "tmp", {}, {}, {}, 0, 0));
  }

  std::string dbPath() const { return store.databasePath(); }

  ScratchDir root;
  ContentStore store;
  CapturedLog log;
};

// Rows stand in creation order, because the queries sort sqlite_master by rowid. SQLite adds the
// autoindex entries itself for the primary keys and keeps no SQL for them, hence "NULL". The
// statements are compared as text, so even a change of spacing or column order in the schema fails
// the test.
const Rows kExpectedSchema = {
    {"table", "id", "CREATE TABLE id (id varchar(100))"},
    {"table", "labels",
     "CREATE TABLE labels (id varchar(100) PRIMARY KEY, label varchar(300), state int, globaltime "
     "int, localtime int)"},
    {"index", "sqlite_autoindex_labels_1", "NULL"},
    {"index", "labels_label", "CREATE INDEX labels_label ON labels(label)"},
    {"index", "labels_state", "CREATE INDEX labels_state ON labels(state)"},
    {"index", "labels_localtime", "CREATE INDEX labels_localtime ON labels(localtime)"},
    {"index", "labels_globaltime", "CREATE INDEX labels_globaltime ON labels(globaltime)"},
    {"table", "overallsize", "CREATE TABLE overallsize (size int)"},
    {"table", "synclog", "CREATE TABLE synclog (corbelanid varchar(300), synctime int)"},
    {"table", "files",
     "CREATE TABLE files (id varchar(100) PRIMARY KEY, path varchar(300), name varchar(300), "
     "extension varchar(300), size int, state int, hash int, ftime int, mtime int, localmtime "
     "int, globaltime int, localtime int)"},
    {"index", "sqlite_autoindex_files_1", "NULL"},
    {"index", "files_path", "CREATE INDEX files_path ON files(path)"},
    {"index", "files_ftime", "CREATE INDEX files_ftime ON files(ftime)"},
    {"index", "files_state", "CREATE INDEX files_state ON files(state)"},
    {"index", "files_localtime", "CREATE INDEX files_localtime ON files(localtime)"},
    {"index", "files_globaltime", "CREATE INDEX files_globaltime ON files(globaltime)"},
    {"index", "files_state_globaltime",
     "CREATE INDEX files_state_globaltime ON files(state, globaltime)"},
    {"table", "filelabels", "CREATE TABLE filelabels (id varchar(300), label varchar(300))"},
    {"index", "filelabels_id", "CREATE INDEX filelabels_id ON filelabels(id)"},
    {"index", "filelabels_label", "CREATE INDEX filelabels_label ON filelabels(label)"},
};

TEST_F(DatabaseTest, FirstUseCreatesTheExactSchemaAndSecondKeepsTheId) {
  EXPECT_FALSE(exists(dbPath()));
  // Reading is enough to create the database; the 0 is the answer for a table without rows, as the
  // empty overallsize below confirms.
  EXPECT_EQ(store.getOverallSize(), 0);
  ASSERT_TRUE(exists(dbPath()));
  EXPECT_EQ(sqlRows(dbPath(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid"),
            kExpectedSchema);
  const Rows ids = sqlRows(dbPath(), "SELECT id FROM id");
  ASSERT_EQ(ids.size(), 1u);
  // The id is 32 uppercase hexadecimal digits. Its value is not fixed, so only length and alphabet
  // are checked here.
  EXPECT_EQ(ids[0][0].size(), 32u);
  EXPECT_EQ(ids[0][0].find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_TRUE(sqlRows(dbPath(), "SELECT * FROM overallsize").empty());

  // The second call has to recognise its own schema: same id, and still the 20 entries listed
  // above.
  EXPECT_TRUE(store.ensureDatabase());
  EXPECT_EQ(sqlRows(dbPath(), "SELECT id FROM id"), ids);
  EXPECT_EQ(sqlRows(dbPath(), "SELECT count(*) FROM sqlite_master"), Rows{{"20"}});
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(DatabaseTest, ZeroByteFileGetsTheWholeSchema) {
  // SQLite takes an empty file for a valid, empty database, so this case is completed and not
  // refused like the files in AnythingButAContentDatabaseIsRefusedAndKept.
  writeFile(dbPath(), "");
  EXPECT_TRUE(store.ensureDatabase());
  EXPECT_EQ(sqlRows(dbPath(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid"),
            kExpectedSchema);
  EXPECT_EQ(sqlRows(dbPath(), "SELECT count(*) FROM id"), Rows{{"1"}});
}

TEST_F(DatabaseTest, DirectoryInPlaceOfTheFileFailsWithDefaults) {
  std::filesystem::create_directories(dbPath());
  // Both calls fail and log one error each, which makes the 2 below. The getter falls back to 0
  // and does not pass the failure on.
  EXPECT_FALSE(store.ensureDatabase());
  EXPECT_EQ(store.getOverallSize(), 0);
  EXPECT_EQ(log.errors().size(), 2u);
  EXPECT_TRUE(listTree(dbPath()).empty());
}

TEST_F(DatabaseTest, AnythingButAContentDatabaseIsRefusedAndKept) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  // The first file has no SQLite header, the second has one of the expected tables but not the
  // rest, and the third is a valid database with a table of someone else's. None may be completed
  // or overwritten.
  const Case cases[] = {
      {"not sqlite", [](const std::string& p) { writeFile(p, std::string(4096, 'x')); }},
      {"partial schema",
       [](const std::string& p) { sqlExec(p, "CREATE TABLE id (id varchar(100));"); }},
      {"foreign database", [](const std::string& p) { sqlExec(p, "CREATE TABLE other (x int);"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dbPath());
    if (std::string(c.what) == "not sqlite") {
      c.make(dbPath());
    } else {
      // Opening with sqlite3_open permits creating a missing file, so there is a database for the
      // case's statement to work on.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
      sqlite3_close(db);
      c.make(dbPath());
    }
    // Taken after the case has built its file, so the comparison below covers every byte the two
    // refused operations could have touched.
    const std::string before = readFile(dbPath());
    // The log belongs to the fixture and would otherwise add up over the cases; 2 is one error for
    // each operation of this case.
    log.clear();
    EXPECT_FALSE(store.ensureDatabase());
    EXPECT_FALSE(store.runWrite("Writing",
                                [](Database& db, WriteTransaction&) { writeOverallSize(db, 5); }));
    EXPECT_EQ(log.errors().size(), 2u);
    EXPECT_EQ(readFile(dbPath()), before);
  }
}

TEST_F(DatabaseTest, OverallSizeKeepsTheLastRowAndWritesOne) {
  ASSERT_TRUE(store.ensureDatabase());
  // With rows 7 and 11 the reader returns 11, the last one, and not their sum. The write then
  // replaces both with a single row.
  sqlExec(dbPath(), "INSERT INTO overallsize(size) VALUES(7)");
  sqlExec(dbPath(), "INSERT INTO overallsize(size) VALUES(11)");
  EXPECT_EQ(store.getOverallSize(), 11);
  ASSERT_TRUE(
      store.runWrite("Writing", [](Database& db, WriteTransaction&) { writeOverallSize(db, 42); }));
  EXPECT_EQ(sqlRows(dbPath(), "SELECT size FROM overallsize"), Rows{{"42"}});
  EXPECT_EQ(trellis_getOverallSize(), 0);  // the exported store is not configured here
}

// Results stop at the limits of int64_t where they would wrap around. Adding a negative size
// changes nothing (10 and -5 give 10), while subtracting may go below zero: the minimum plus 1,
// less 5, stays at the minimum.
TEST_F(DatabaseTest, OverallSizeArithmeticSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(addToOverallSize(10, 5), 15);
  EXPECT_EQ(addToOverallSize(10, -5), 10);
  EXPECT_EQ(addToOverallSize(kMax - 1, 5), kMax);
  EXPECT_EQ(subtractFromOverallSize(10, 4), 6);
  EXPECT_EQ(subtractFromOverallSize(10, 0), 10);
  EXPECT_EQ(subtractFromOverallSize(std::numeric_limits<int64_t>::min() + 1, 5),
            std::numeric_limits<int64_t>::min());
}

// A missing row is an ordinary answer, Expired or an empty string. A statement that cannot run
// throws, so a caller never mistakes a broken database for a file that is not there.
TEST_F(DatabaseTest, GettersTellNoRowFromAFailedStatement) {
  ASSERT_TRUE(store.runRead("Reading", [&](Database& db) {
    EXPECT_EQ(fileState(db, "missing"), FileState::Expired);
    EXPECT_EQ(fileName(db, "missing"), "");
    EXPECT_EQ(absolutePath(db, store.dbDir(), "missing"), "");
    EXPECT_EQ(fileIdForPath(db, store.dbDir(), root / "outside"), "");
  }));
  sqlExec(dbPath(), "DROP TABLE files");
  // The getters are called directly on a connection, outside the store's wrappers, so that the
  // exception itself can be checked.
  Database db = Database::open(dbPath());
  EXPECT_THROW(fileState(db, "missing"), DatabaseError);
  EXPECT_THROW(fileName(db, "missing"), DatabaseError);
}

TEST_F(DatabaseTest, ExpiredRowHasNoAbsolutePath) {
  ASSERT_TRUE(store.ensureDatabase());
  // The Expired row has an empty path. Joining that to the database directory would name the
  // directory itself, so both directions of the lookup must treat it as no path at all.
  sqlExec(dbPath(), "INSERT INTO files(id, path, state) VALUES('E', '', 0), ('L', 'Inbox/a', 1)");
  ASSERT_TRUE(store.runRead("Reading", [&](Database& db) {
    EXPECT_EQ(absolutePath(db, store.dbDir(), "E"), "");
    EXPECT_EQ(absolutePath(db, store.dbDir(), "L"), store.dbDir() + "/Inbox/a");
    EXPECT_EQ(fileIdForPath(db, store.dbDir(), store.dbDir() + "/Inbox/a"), "L");
    // The database directory itself is no file's path, not even an Expired one's.
    EXPECT_EQ(fileIdForPath(db, store.dbDir(), store.dbDir()), "");
  }));
}

TEST_F(DatabaseTest, FailedWriteRollsBackAndPutsMovesBackNewestFirst) {
  ASSERT_TRUE(store.ensureDatabase());
  const std::string a = writeFile(root / "a", "A");
  const std::string c = writeFile(root / "c", "C");
  const bool ok = store.runWrite("Moving", [&](Database& db, WriteTransaction& tx) {
    writeOverallSize(db, 99);
    // A failed ASSERT inside the lambda leaves only the lambda. The throw would then be skipped,
    // and the EXPECT_FALSE on the result would fail too.
    ASSERT_TRUE(tx.moveFile("A", a, root / "b"));
    // This works only because "a" was vacated by the move before. Undoing must therefore go
    // backwards: first C from "a" to "c", then A from "b" to "a". In the other order "a" would
    // still be occupied.
    ASSERT_TRUE(tx.moveFile("C", c, a));  // reuses the first move's old name
    // runWrite catches the exception, undoes files and rows, logs one line made of the operation's
    // name and the message, and returns false.
    throw DatabaseError("injected");
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(readFile(a), "A");
  EXPECT_EQ(readFile(c), "C");
  EXPECT_FALSE(exists(root / "b"));
  EXPECT_EQ(readFile(changeJournalPath(store.dbDir())), "");  // every move undone
  EXPECT_TRUE(sqlRows(dbPath(), "SELECT * FROM overallsize").empty());
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].find("Moving: injected"), std::string::npos);
}

TEST_F(DatabaseTest, SetAsideCopiesGoAfterCommitAndComeBackOnRollback) {
  ASSERT_TRUE(store.ensureDatabase());
  const std::string copy = writeFile(store.dbDir() + "/Inbox/x.txt", "x");
  // The hidden name is built from the file id and lies directly in the database directory, which
  // lets a later configure find the copy and its row again.
  const std::string hidden = setAsidePath(store.dbDir(), "F1");
  EXPECT_EQ(hidden, store.dbDir() + "/.trellis-trash-F1");

  EXPECT_FALSE(store.runWrite("Deleting", [&](Database&, WriteTransaction& tx) {
    // Inside the transaction the copy is only renamed, not deleted. That is what makes it possible
    // to bring it back when the operation fails.
    ASSERT_TRUE(tx.setAsideCopy("F1", copy));
    EXPECT_FALSE(exists(copy));
    EXPECT_TRUE(exists(hidden));
    throw DatabaseError("injected");
  }));
  EXPECT_EQ(readFile(copy), "x");
  EXPECT_FALSE(exists(hidden));
  EXPECT_EQ(readFile(changeJournalPath(store.dbDir())), "");

  EXPECT_TRUE(store.runWrite("Deleting", [&](Database&, WriteTransaction& tx) {
    EXPECT_TRUE(tx.setAsideCopy("F1", copy));
    // A copy that does not exist counts as set aside, so deleting a file whose copy has vanished
    // can still go through.
    EXPECT_TRUE(tx.setAsideCopy("F2", store.dbDir() + "/Inbox/missing"));  // already gone
  }));
  EXPECT_FALSE(exists(copy));
  EXPECT_FALSE(exists(hidden));
  // Emptied after COMMIT; the file itself stays for the next operation.
  EXPECT_TRUE(exists(changeJournalPath(store.dbDir())));
  EXPECT_EQ(readFile(changeJournalPath(store.dbDir())), "");
}

// The changes of each operation, as the file layer makes them.
std::vector<std::pair<FileSystemChange, std::string>>& journalChanges() {
  // Static because the watch callback captures nothing and has to reach the list through this
  // function.
  static std::vector<std::pair<FileSystemChange, std::string>> changes;
  return changes;
}

// The journal's file is made with the database (or, when it has gone, by the
// next operation) and then only written and cut back: its directory entry is
// synced when it is new, never again, and an empty one gives the next
// configure nothing to do.
TEST_F(DatabaseTest, TheChangeJournalStaysInPlaceBetweenOperations) {
  ASSERT_TRUE(store.ensureDatabase());
  const std::string journal = changeJournalPath(store.dbDir());
  EXPECT_TRUE(exists(journal));
  EXPECT_EQ(readFile(journal), "");
  // Removing the journal makes round 0 create it anew, while rounds 1 and 2 find it in place; the
  // expected directory syncs differ for that reason.
  std::filesystem::remove(journal);
  // Remembered from round 0. An unchanged inode shows that the later rounds write to the same file
  // instead of replacing it.
  ino_t inode = 0;
  for (int round = 0; round < 3; ++round) {
    const std::string source = writeFile(root / ("in/" + std::to_string(round)), "x");
    journalChanges().clear();
    {
      // The source file is written before the watch starts and the block ends it before the
      // checks, so the list holds just the changes made by runWrite.
      FileChangeWatch watch([](FileSystemChange change, const std::string& path) {
        journalChanges().emplace_back(change, path);
      });
      EXPECT_TRUE(store.runWrite("Moving", [&](Database&, WriteTransaction& tx) {
        ASSERT_TRUE(tx.moveFile("F", source, store.dbDir() + "/Inbox/" + std::to_string(round)));
      }));
    }
    const auto count = [&](FileSystemChange change, const std::string& path) {
      return std::count(journalChanges().begin(), journalChanges().end(), std::pair{change, path});
    };
    EXPECT_EQ(count(FileSystemChange::Sync, journal), 2) << round;  // its begin and commit lines
    // A new file's name is durable only once its directory has been synced, so round 0 needs this
    // one time and the other rounds not at all.
    EXPECT_EQ(count(FileSystemChange::SyncDirectory, store.dbDir()), round == 0 ? 1 : 0) << round;
    EXPECT_EQ(count(FileSystemChange::Unlink, journal), 0) << round;
    EXPECT_EQ(count(FileSystemChange::Truncate, journal), 1) << round;
    struct stat status {};
    ASSERT_EQ(::stat(journal.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    if (round == 0) inode = status.st_ino;
    EXPECT_EQ(status.st_ino, inode);
  }
  // Cleared so that the count below sees only what this configure logs.
  log.clear();
  ASSERT_TRUE(store.configure(root.path(), "acct", root / "tmp", {}, {}, {}, 0, 0));
  EXPECT_EQ(log.count(TRELLIS_LOG_VERBOSE, "Change journal"), 0u);
  EXPECT_TRUE(exists(journal));
}

TEST_F(DatabaseTest, CopyThatCannotBeSetAsideStays) {
  ASSERT_TRUE(store.ensureDatabase());
  const std::string copy = writeFile(store.dbDir() + "/Inbox/x.txt", "x");
  // The switch is not tied to the store and outlasts the transaction, so it has to be turned off
  // again after the write.
  setSetAsideFailureForTesting(true);
  EXPECT_TRUE(store.runWrite("Deleting", [&](Database&, WriteTransaction& tx) {
    // Failing to set a copy aside returns false but does not fail the operation: runWrite still
    // succeeds and the copy keeps its place.
    EXPECT_FALSE(tx.setAsideCopy("F1", copy));
    EXPECT_FALSE(tx.setAsideCopy("../F1", copy));
  }));
  setSetAsideFailureForTesting(false);
  EXPECT_EQ(readFile(copy), "x");
  // The id becomes part of a file name, so one containing a slash, or an empty one, gets no path.
  EXPECT_EQ(setAsidePath(store.dbDir(), "a/b"), "");
  EXPECT_EQ(setAsidePath(store.dbDir(), ""), "");
}

TEST_F(DatabaseTest, ConfigurePutsBackRolledBackCopiesAndRemovesCommittedOnes) {
  ASSERT_TRUE(store.ensureDatabase());
  const std::string dir = store.dbDir();
  // The row decides about each leftover. ROLLED is still Local and its path is free, so the copy
  // returns. DONE is Unloaded, so its deletion was committed and the copy goes. TAKEN is Local but
  // a newer file sits at its path; that file stays and the old copy is dropped.
  sqlExec(dbPath(),
          "INSERT INTO files(id, path, state) VALUES"
          "('ROLLED', 'Inbox/r.txt', 1), ('DONE', 'Inbox/d.txt', 3), ('TAKEN', 'Inbox/t.txt', 1)");
  // Left behind by operations cut off before (ROLLED) and after (DONE) COMMIT;
  // TAKEN's path is occupied again, UNKNOWN has no row.
  writeFile(dir + "/.trellis-trash-ROLLED", "r");
  writeFile(dir + "/.trellis-trash-DONE", "d");
  writeFile(dir + "/.trellis-trash-TAKEN", "old t");
  writeFile(dir + "/Inbox/t.txt", "new t");
  writeFile(dir + "/.trellis-trash-UNKNOWN", "u");

  // Configuring again for the same account runs the recovery. Afterwards no trash name is left in
  // the directory, only the database, the journal and the two Inbox files.
  ASSERT_TRUE(store.configure(root.path(), "acct", root / "tmp", {}, {}, {}, 0, 0));
  EXPECT_EQ(readFile(dir + "/Inbox/r.txt"), "r");
  EXPECT_FALSE(exists(dir + "/Inbox/d.txt"));
  EXPECT_EQ(readFile(dir + "/Inbox/t.txt"), "new t");
  EXPECT_EQ(listTree(dir), (std::vector<std::string>{".trellis", ".trellis-changes", "Inbox",
                                                     "Inbox/r.txt", "Inbox/t.txt"}));
}

TEST_F(DatabaseTest, LeftoversAreKeptWhenTheDatabaseCannotBeRead) {
  const std::string dir = store.dbDir();
  writeFile(dbPath(), std::string(4096, 'x'));
  writeFile(dir + "/.trellis-trash-ID", "keep me");
  // configure still succeeds although the database is unreadable. It logs one error and leaves the
  // copy alone, because without the rows nobody can tell a rolled back deletion from a committed
  // one.
  ASSERT_TRUE(store.configure(root.path(), "acct", root / "tmp", {}, {}, {}, 0, 0));
  EXPECT_EQ(readFile(dir + "/.trellis-trash-ID"), "keep me");
  EXPECT_EQ(log.errors().size(), 1u);

  // Without any database no row can name the copy.
  std::filesystem::remove(dbPath());
  ASSERT_TRUE(store.configure(root.path(), "acct", root / "tmp", {}, {}, {}, 0, 0));
  EXPECT_FALSE(exists(dir + "/.trellis-trash-ID"));
  // Recovery by itself does not create a database.
  EXPECT_FALSE(exists(dbPath()));
}

// A second connection that holds the write lock delays a write instead of
// making it fail.
TEST_F(DatabaseTest, WriteWaitsForAnotherConnectionsLock) {
  ASSERT_TRUE(store.ensureDatabase());
  Database other = Database::open(dbPath());
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first statement, and
  // the store's write would meet no lock.
  other.exec("BEGIN IMMEDIATE TRANSACTION");
  struct Release {
    Database* other;
    int waits = 0;
  } release{&other};
  // The observer runs while the store's write is waiting, and its first call commits the other
  // connection. Everything happens on one thread, so the test does not depend on timing.
  setBusyObserverForTesting(
      [](void* context, int) {
        auto* r = static_cast<Release*>(context);
        if (r->waits++ == 0) r->other->exec("COMMIT");
      },
      &release);
  const bool ok =
      store.runWrite("Writing", [](Database& db, WriteTransaction&) { writeOverallSize(db, 3); });
  // Reset while the context is still alive, since the observer holds a pointer to a local
  // variable.
  setBusyObserverForTesting(nullptr, nullptr);
  EXPECT_TRUE(ok);
  // Proves that the write really met the lock and did not just succeed at the first attempt.
  EXPECT_GE(release.waits, 1);
  EXPECT_EQ(store.getOverallSize(), 3);
}

TEST_F(DatabaseTest, CommitBlockedByAReaderRollsBackAndUndoesMoves) {
  ASSERT_TRUE(store.ensureDatabase());
  const std::string a = writeFile(root / "a", "A");
  // A short timeout, because this reader does not let go until the write has given up.
  setBusyTimeoutForTesting(20);
  Database reader = Database::open(dbPath());
  reader.exec("BEGIN TRANSACTION");
  // A plain BEGIN takes no lock; this first read does. The shared lock still lets the writer make
  // its changes but blocks COMMIT, so the failure comes after the lambda has finished and the file
  // has already been moved.
  EXPECT_EQ(readOverallSize(reader), 0);  // holds a shared lock
  const bool ok = store.runWrite("Writing", [&](Database& db, WriteTransaction& tx) {
    writeOverallSize(db, 8);
    ASSERT_TRUE(tx.moveFile("A", a, root / "b"));
  });
  reader.exec("COMMIT");
  setBusyTimeoutForTesting(-1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(readFile(a), "A");
  EXPECT_FALSE(exists(root / "b"));
  EXPECT_EQ(store.getOverallSize(), 0);
  EXPECT_EQ(log.errors().size(), 1u);
}

TEST(VersionStamp, NeverGoesBackwards) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The result is now when that is later than old, otherwise old plus 1: 5000 at 5000 gives 5001,
  // and 9000 at 5000 gives 9001. At the maximum it stays put instead of overflowing, so there
  // alone the stamp can repeat.
  struct Case {
    int64_t old, now, expected;
  } cases[] = {
      {0, 5000, 5000},    {4000, 5000, 5000},
      {5000, 5000, 5001}, {9000, 5000, 9001},
      {-7, 5000, 5000},   {kMax - 1, 5000, kMax},
      {kMax, 5000, kMax}, {int64_t{1} << 62, 0, (int64_t{1} << 62) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old);
    EXPECT_EQ(nextVersionStamp(c.old, c.now), c.expected);
    EXPECT_GE(nextVersionStamp(c.old, c.now), c.now);
  }
}

TEST_F(DatabaseTest, TouchFileAndNewFileStamps) {
  FixedClock clock(1000);
  ASSERT_TRUE(store.ensureDatabase());
  sqlExec(
      dbPath(),
      "INSERT INTO files(id, globaltime, localtime) VALUES('OLD', 5, 5), ('AHEAD', 9000000, 1)");
  ASSERT_TRUE(store.runWrite("Stamping", [&](Database& db, WriteTransaction&) {
    // The clock gives 1000000 ms. OLD's globaltime of 5 jumps to that, while AHEAD's 9000000 is
    // already later and becomes 9000001. The localtime is simply the current time in both rows,
    // and NONE has no row and gets none.
    touchFile(db, "OLD", clock.millis());
    touchFile(db, "AHEAD", clock.millis());
    touchFile(db, "NONE", clock.millis());
  }));
  EXPECT_EQ(sqlRows(dbPath(), "SELECT id, globaltime, localtime FROM files ORDER BY id"),
            (Rows{{"AHEAD", "9000001", "1000000"}, {"OLD", "1000000", "1000000"}}));

  // The store counts from its own last stamp and not from the rows, where 9000001 is already
  // present. A second call in the same millisecond adds 1, and so does a call after the clock has
  // gone back from 2000 to 1500.
  EXPECT_EQ(store.newFileStamp(), 1000000);
  EXPECT_EQ(store.newFileStamp(), 1000001);
  clock.set(2000);
  EXPECT_EQ(store.newFileStamp(), 2000000);
  clock.set(1500);  // the clock went back
  EXPECT_EQ(store.newFileStamp(), 2000001);
}

TEST(UnconfiguredStore, RefusesAndCreatesNothing) {
  ScratchDir root;
  CapturedLog log;
  ContentStore store;
  EXPECT_EQ(store.getOverallSize(), 0);
  EXPECT_FALSE(store.runWrite("Writing", [](Database&, WriteTransaction&) {}));
  // One error for the read and one for the write; the lambda's empty body plays no part in the
  // refusal.
  EXPECT_EQ(log.errors().size(), 2u);
  EXPECT_NE(log.errors()[0].find("not configured"), std::string::npos);
  EXPECT_EQ(trellis_getOverallSize(), 0);
  EXPECT_TRUE(listTree(root.path()).empty());
}

TEST(Paths, JoinAndRelative) {
  // pathJoin puts one slash between its arguments and tidies nothing, so an empty first part gives
  // an absolute path and a trailing slash is doubled.
  EXPECT_EQ(pathJoin("", ".trellis"), "/.trellis");
  EXPECT_EQ(pathJoin("a/", "b"), "a//b");
  // Backslashes count as slashes. An empty result means that the path is not below the root, which
  // includes the root itself with or without a final slash. "R/dbInbox" begins with the same
  // characters but is a different directory, so the match must end at a slash.
  struct Case {
    const char* root;
    const char* path;
    const char* expected;
  } cases[] = {
      {"R/db", "R\\db\\Inbox\\a.txt", "Inbox/a.txt"},
      {"R/db", "R/db/Inbox/a.txt", "Inbox/a.txt"},
      {"R/db", "R/db", ""},
      {"R/db", "R/other/a.txt", ""},
      {"R/db", "R/dbInbox/a.txt", ""},
      {"R/db", "R/db/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relativePath(c.root, c.path), c.expected) << c.root << " " << c.path;
  }
}

}  // namespace
