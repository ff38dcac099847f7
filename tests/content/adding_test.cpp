// Adding the host's files through the exports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "api/trellis.h"
#include "content/content_store.h"
#include "content/database.h"
#include "content/journal_parser.h"
#include "content/write_transaction.h"
#include "foundation/files.h"
#include "support/content_fixture.h"
#include "support/platform_override.h"

using namespace content_test;

using namespace trellis::foundation;

using namespace trellis::content;

namespace {

// Drives the add exports with sources written under root/incoming, outside the account directory
// acct, so a test can tell a file that was moved in from one left alone. The helpers copy what an
// export returns into standard types and release the original at once.
class AddingTest : public ConfiguredStoreTest {
 protected:
  // The default contents are four bytes long, which the size totals below count on.
  std::string source(const std::string& name, const std::string& contents = "data") {
    return writeFile(root / ("incoming/" + name), contents);
  }
  // An empty result means the file was not added. The export has to return a real string even
  // then, since it is copied and released without a null check.
  std::string add(const std::string& path, const char* name, const char* extension = "") {
    char* id = trellis_addFile(path.c_str(), name, extension);
    std::string result = id;
    releaseString(id);
    return result;
  }
  // The pointer arrays refer to the caller's strings, so those must stay unchanged until the
  // export returns. Extensions are passed empty, and a negative nNames stands for the true number
  // of names.
  std::vector<std::string> addMany(const std::vector<std::string>& paths,
                                   const std::vector<std::string>& names, int32_t nNames = -1) {
    std::vector<const char*> p, n, e;
    for (const auto& path : paths) p.push_back(path.c_str());
    for (const auto& name : names) n.push_back(name.c_str());
    for (size_t i = 0; i < names.size(); ++i) e.push_back("");
    FileInfoArray array = trellis_addFiles(static_cast<int32_t>(p.size()), p.data(),
                                           nNames < 0 ? static_cast<int32_t>(n.size()) : nNames,
                                           n.data(), static_cast<int32_t>(e.size()), e.data());
    std::vector<std::string> result;
    for (int32_t i = 0; i < array.count; ++i) result.push_back(array.items[i].path);
    // Holds for an empty result too: with count 0 the export still returns a non-null items
    // pointer, which the tests of refused sources exercise.
    EXPECT_NE(array.items, nullptr);
    releaseFileInfoArray(array.count, array.items);
    return result;
  }
  // Lists everything under root except the sources and tmp, not just what lies in acct, so a file
  // that landed beside the account directory shows up as well.
  std::vector<std::string> insideAccount() const {
    std::vector<std::string> entries;
    for (const std::string& entry : listTree(root.path())) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // incoming/link.txt is left out and acct/.trellis is kept.
      if (entry.rfind("incoming", 0) != 0 && entry != "tmp") entries.push_back(entry);
    }
    return entries;
  }
};

TEST_F(AddingTest, AddMovesIntoTheInboxAndRecordsALocalRow) {
  FixedClock clock(1700000000);
  const std::string path = source("report.pdf", "12345");
  // Read before the add, because the move takes the source path away and the row must carry the
  // time the file had there.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::string id = add(path, "report.pdf");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(readFile(dir() + "/Inbox/report.pdf"), "12345");
  // The row holds milliseconds made from whole seconds: a file time of 1700000005 s is expected as
  // 1700000005000, without any fraction of a second.
  const std::string mtime = std::to_string(int64_t{st.st_mtime} * 1000);
  EXPECT_EQ(sqlRows(db(),
                    "SELECT id, path, name, extension, size, state, hash, ftime, mtime, "
                    "localmtime, globaltime, localtime FROM files"),
            (Rows{{id, "Inbox/report.pdf", "report.pdf", "pdf", "5", "1", "0", "1700000000000",
                   mtime, mtime, "1700000000000", "1700000000000"}}));
  EXPECT_TRUE(sqlRows(db(), "SELECT * FROM filelabels").empty());
  EXPECT_EQ(trellis_getOverallSize(), 5);
  EXPECT_EQ(hooks.notifications(), 1);

  // A new file has no labels, so no listing shows it yet.
  FileInfoArray inbox = trellis_listAllContentFilesMatching("Folder/Inbox", "", -1);
  EXPECT_EQ(inbox.count, 0);
  releaseFileInfoArray(inbox.count, inbox.items);
}

// A clash is numbered before the extension in the path, while the name column keeps what the host
// asked for. Names differing only in case do not clash, and an explicit extension changes its
// column but not the path: photo.jpg with png stays Inbox/photo.jpg. Ordering by ftime gives the
// order of adding because the stamps grow from file to file.
TEST_F(AddingTest, NamesAndExtensions) {
  add(source("a"), "report.pdf");
  add(source("b"), "report.pdf");
  add(source("c"), "report.pdf");
  add(source("d"), "photo.JPG");
  add(source("e"), "photo.jpg", "png");
  EXPECT_EQ(sqlRows(db(), "SELECT path, name, extension FROM files ORDER BY ftime"),
            (Rows{{"Inbox/report.pdf", "report.pdf", "pdf"},
                  {"Inbox/report - 1.pdf", "report.pdf", "pdf"},
                  {"Inbox/report - 2.pdf", "report.pdf", "pdf"},
                  {"Inbox/photo.JPG", "photo.JPG", "JPG"},
                  {"Inbox/photo.jpg", "photo.jpg", "png"}}));
  EXPECT_EQ(trellis_getOverallSize(), 20);
  EXPECT_EQ(hooks.notifications(), 5);
}

// Each kind of source goes through both exports, since they report a refusal differently: an empty
// id from one, an empty array from the other. The link must be refused rather than followed, so
// both the link and its target have to survive.
TEST_F(AddingTest, SourceThatIsNotARegularFileWritesNoRow) {
  ASSERT_TRUE(ContentStore::instance().ensureDatabase());
  const std::string target = source("target.txt");
  ASSERT_EQ(::symlink(target.c_str(), (root / "incoming/link.txt").c_str()), 0);
  std::filesystem::create_directories(root / "incoming/folder");
  for (const std::string& path :
       {root / "incoming/missing.txt", root / "incoming/folder", root / "incoming/link.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(add(path, "x.txt"), "");
    EXPECT_EQ(addMany({path}, {"x.txt"}), std::vector<std::string>{});
  }
  EXPECT_TRUE(sqlRows(db(), "SELECT * FROM files").empty());
  EXPECT_TRUE(exists(root / "incoming/folder"));
  EXPECT_TRUE(std::filesystem::is_symlink(root / "incoming/link.txt"));
  EXPECT_EQ(readFile(target), "data");
  // Not even the Inbox directory is created for a refused source.
  EXPECT_EQ(insideAccount(),
            (std::vector<std::string>{"acct", "acct/.trellis", "acct/.trellis-changes"}));
  // Three sources through two exports, with one error logged for each attempt.
  EXPECT_EQ(log.errors().size(), 6u);
  // addFile of a missing source changes nothing and tells nobody; addFiles
  // still runs its (empty) transaction and notifies once per call.
  EXPECT_EQ(hooks.notifications(), 3);
}

TEST_F(AddingTest, TheDatabaseItselfIsNeverTakenInButUntrackedCopiesAre) {
  ASSERT_TRUE(ContentStore::instance().ensureDatabase());
  const std::string setAside = writeFile(dir() + "/.trellis-trash-ABC", "aside");
  // Reached through another spelling of the same directory, too.
  const std::string roundabout = dir() + "/./.trellis";
  for (const std::string& path : {db(), setAside, roundabout}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(add(path, "x"), "");
    EXPECT_EQ(addMany({path}, {"x"}), std::vector<std::string>{});
  }
  const auto errors = log.errors();
  // Counts the refusals by their message, so an add that failed for another reason, such as a
  // missing file, would not pass for one: three paths through two exports make 6.
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& line) {
                            return line.find("belongs to the content database") !=
                                   std::string::npos;
                          }),
            6);
  EXPECT_TRUE(ContentStore::instance().ensureDatabase());
  EXPECT_EQ(readFile(setAside), "aside");

  // A file dropped into the content folder by hand is the host's to add.
  const std::string dropped = writeFile(dir() + "/Inbox/dropped.txt", "by hand");
  const std::string id = add(dropped, "dropped.txt");
  EXPECT_NE(id, "");
  // The source still occupies Inbox/dropped.txt when its new name is chosen, so the file clashes
  // with itself and moves to the numbered name.
  EXPECT_EQ(readFile(dir() + "/Inbox/dropped - 1.txt"), "by hand");
}

TEST_F(AddingTest, AddFilesSharesOneTransactionAndLeavesOutWhatCannotBeAdded) {
  FixedClock clock(1700000000);
  // The missing source in the middle leaves no gap: two paths come back for three inputs, and the
  // second report.pdf is numbered as if the failed file had not been there.
  const auto paths = addMany({source("1", "aa"), root / "incoming/missing", source("2", "bbb")},
                             {"report.pdf", "gone.pdf", "report.pdf"});
  EXPECT_EQ(paths, (std::vector<std::string>{dir() + "/Inbox/report.pdf",
                                             dir() + "/Inbox/report - 1.pdf"}));
  // The stamps grow by 1 ms a file, ahead of the clock; localtime, which a
  // peer's next request starts from, is the clock of the call, also for a
  // second call within the same second.
  addMany({source("3", "c")}, {"later.pdf"});
  EXPECT_EQ(sqlRows(db(), "SELECT path, ftime, globaltime, localtime FROM files ORDER BY ftime"),
            (Rows{{"Inbox/report.pdf", "1700000000000", "1700000000000", "1700000000000"},
                  {"Inbox/report - 1.pdf", "1700000000001", "1700000000001", "1700000000000"},
                  {"Inbox/later.pdf", "1700000000002", "1700000000002", "1700000000000"}}));
  // The sizes 2, 3 and 1 of the files that were added; the missing one counts for nothing.
  EXPECT_EQ(trellis_getOverallSize(), 6);
  EXPECT_EQ(hooks.notifications(), 2);
}

// The watch callback captures nothing, so it reaches its list through this static. The list
// outlives a test and has to be cleared before use.
std::vector<std::pair<FileSystemChange, std::string>>& addingChanges() {
  static std::vector<std::pair<FileSystemChange, std::string>> changes;
  return changes;
}

// Many files in one call: every move is journaled before the first is made,
// with one sync for all (and one for the commit mark), and each record handed
// back is the one the store reads for its id.
TEST_F(AddingTest, AddFilesJournalsAllMovesWithOneSyncAndHandsBackTheStoredRecords) {
  FixedClock clock(1700000000);
  std::vector<std::string> paths, names;
  for (int i = 0; i < 20; ++i) {
    // Sizes run from 1 to 20 bytes, so a record handed back for the wrong file would show in its
    // size.
    paths.push_back(source(std::to_string(i), std::string(static_cast<size_t>(i + 1), 'x')));
    names.push_back(i % 2 == 0 ? "same.txt" : "file" + std::to_string(i) + ".txt");
  }
  // Created before the watch starts, so that setting up the database and its journal does not add
  // to the changes counted below.
  ASSERT_TRUE(ContentStore::instance().ensureDatabase());
  std::vector<const char*> p, n, e;
  for (size_t i = 0; i < paths.size(); ++i) {
    p.push_back(paths[i].c_str());
    n.push_back(names[i].c_str());
    e.push_back(i == 3 ? "md" : "");
  }
  addingChanges().clear();
  std::optional<FileChangeWatch> watch(std::in_place,
                                       [](FileSystemChange change, const std::string& path) {
                                         addingChanges().emplace_back(change, path);
                                       });
  FileInfoArray added = trellis_addFiles(20, p.data(), 20, n.data(), 20, e.data());
  // Ends the recording right after the call, so the lookups further down cannot add to it.
  watch.reset();
  ASSERT_EQ(added.count, 20);

  const std::string journal = dir() + "/.trellis-changes";
  const auto& changes = addingChanges();
  std::vector<size_t> journalSyncs, renames;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i] == std::pair{FileSystemChange::Sync, journal}) journalSyncs.push_back(i);
    if (changes[i].first == FileSystemChange::Rename) renames.push_back(i);
  }
  ASSERT_EQ(journalSyncs.size(), 2u);
  ASSERT_EQ(renames.size(), 20u);
  // The order is what recovery after a crash depends on: the planned moves must be on disk before
  // the first rename, and the commit mark may follow only once the last rename is done.
  EXPECT_LT(journalSyncs[0], renames.front());
  EXPECT_GT(journalSyncs[1], renames.back());
  EXPECT_EQ(std::count(changes.begin(), changes.end(), std::pair{FileSystemChange::Write, journal}),
            2);

  for (int32_t i = 0; i < added.count; ++i) {
    const FileInfo& item = added.items[i];
    FileInfo stored = trellis_getContentFileInfo(item.id);
    EXPECT_STREQ(item.path, stored.path) << i;
    EXPECT_STREQ(item.name, stored.name) << i;
    EXPECT_STREQ(item.extension, stored.extension) << i;
    EXPECT_EQ(item.isRemote, stored.isRemote) << i;
    EXPECT_EQ(item.size, stored.size) << i;
    EXPECT_EQ(item.ftime, stored.ftime) << i;
    releaseFileInfo(stored);
  }
  // Even indexes share same.txt, so item 2 is the second file of that name and gets the first
  // number.
  EXPECT_STREQ(added.items[2].path, (dir() + "/Inbox/same - 1.txt").c_str());
  EXPECT_STREQ(added.items[3].extension, "md");
  releaseFileInfoArray(added.count, added.items);
  // localmtime and mtime are the copies' own times.
  EXPECT_EQ(sqlRows(db(), "SELECT count(*) FROM files WHERE localmtime = mtime AND mtime > 0"),
            (Rows{{"20"}}));
}

// A call larger than one batch of placing: a name taken in an earlier batch
// is taken for the later ones too, and every file is recorded in order.
TEST_F(AddingTest, AddFilesAcrossBatchesKeepsNamesFreeAndOrder) {
  std::vector<std::string> paths, names;
  for (int i = 0; i < 1003; ++i) {
    paths.push_back(source(std::to_string(i)));
    // The first and the last file share a name, which puts the clash as far apart as the call
    // allows; the names between them are unique.
    names.push_back(i == 0 || i == 1002
                        ? std::string("same.txt")
                        : std::string("f").append(std::to_string(i)).append(".txt"));
  }
  const std::vector<std::string> added = addMany(paths, names);
  ASSERT_EQ(added.size(), 1003u);
  EXPECT_EQ(added.front(), dir() + "/Inbox/same.txt");
  EXPECT_EQ(added[1001], dir() + "/Inbox/f1001.txt");
  EXPECT_EQ(added.back(), dir() + "/Inbox/same - 1.txt");
  EXPECT_EQ(sqlRows(db(), "SELECT count(*) FROM files WHERE state = 1"), (Rows{{"1003"}}));
  EXPECT_EQ(trellis_getOverallSize(), 1003 * 4);
}

// The journal as COMMIT finds it: a transaction of thousands of files writes
// its rows' facts in several pieces, and they must still all come before the
// commit mark, each once, in the order the files were added.
TEST_F(AddingTest, AManyFileCommitJournalsEveryRowsFactsBeforeItsMark) {
  // Static because the commit observer captures nothing, and cleared so that a repeated run does
  // not see the journal of the one before.
  static std::string journalAtCommit;
  journalAtCommit.clear();
  std::vector<std::string> paths, names;
  for (int i = 0; i < 3000; ++i) {
    paths.push_back(source(std::to_string(i)));
    names.push_back(std::string("file-").append(std::to_string(i)).append(".txt"));
  }
  ASSERT_TRUE(ContentStore::instance().ensureDatabase());
  setCommitObserverForTesting([](const std::string& directory) {
    std::ifstream file(directory + "/.trellis-changes", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    journalAtCommit = text.str();
  });
  std::vector<const char*> p, n, e;
  for (size_t i = 0; i < paths.size(); ++i) {
    p.push_back(paths[i].c_str());
    n.push_back(names[i].c_str());
    e.push_back("");
  }
  FileInfoArray added = trellis_addFiles(3000, p.data(), 3000, n.data(), 3000, e.data());
  // Removed before the checks, so no later commit can overwrite the captured journal.
  setCommitObserverForTesting(nullptr);
  ASSERT_EQ(added.count, 3000);

  // Checks the premise of the test: the journal must exceed 196608 bytes, or its facts might not
  // have needed several pieces.
  ASSERT_GT(journalAtCommit.size(), 3 * 64 * 1024u);
  EXPECT_EQ(journalAtCommit.back(), '\n');
  const ParsedJournal journal = parseJournal(dir(), journalAtCommit);
  EXPECT_EQ(journal.malformed, 0u);
  // One section for all 3000 files shows that they shared a single transaction.
  ASSERT_EQ(journal.sections.size(), 1u);
  const JournalSection& section = journal.sections[0];
  EXPECT_TRUE(section.committing);
  ASSERT_EQ(section.after.size(), 3000u);
  for (int32_t i = 0; i < added.count; ++i) {
    const auto& [id, facts] = section.after[static_cast<size_t>(i)];
    EXPECT_EQ(id, added.items[i].id) << i;
    EXPECT_EQ(facts, (RowFacts{true, 1, "Inbox/" + names[static_cast<size_t>(i)]})) << i;
  }
  releaseFileInfoArray(added.count, added.items);
  // The mark is the last line: nothing was written after it.
  const size_t lastLine = journalAtCommit.rfind('\n', journalAtCommit.size() - 2);
  JournalLine line;
  ASSERT_TRUE(parseJournalLine(
      dir(), journalAtCommit.substr(lastLine + 1, journalAtCommit.size() - lastLine - 2), line));
  EXPECT_EQ(line.kind, JournalLine::Kind::Commit);
}

// The first call is short of names and the second of extensions; names doubles as the extension
// array in the first only to make that count sufficient. The counts are checked before anything
// else happens, so the sources stay, nobody is notified and not even the database file is created.
TEST_F(AddingTest, AddFilesWithTooFewNamesOrExtensionsIsRefused) {
  const std::string a = source("a"), b = source("b");
  const char* paths[] = {a.c_str(), b.c_str()};
  const char* names[] = {"a.txt", "b.txt"};
  const char* extensions[] = {""};
  FileInfoArray result = trellis_addFiles(2, paths, 1, names, 2, names);
  EXPECT_EQ(result.count, 0);
  releaseFileInfoArray(result.count, result.items);
  result = trellis_addFiles(2, paths, 2, names, 1, extensions);
  EXPECT_EQ(result.count, 0);
  releaseFileInfoArray(result.count, result.items);
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists(b));
  EXPECT_FALSE(exists(db()));
  EXPECT_EQ(hooks.notifications(), 0);
  EXPECT_EQ(log.errors().size(), 2u);
}

TEST_F(AddingTest, FailedRowWriteMovesTheFileBack) {
  ASSERT_TRUE(ContentStore::instance().ensureDatabase());
  // The trigger makes each insert into files fail while the rest of the database keeps working, so
  // the adds get as far as writing a row and then have to undo their moves.
  sqlExec(db(),
          "CREATE TRIGGER fail BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const std::string a = source("a", "A"), b = source("b", "B");
  EXPECT_EQ(add(a, "a.txt"), "");
  EXPECT_EQ(addMany({a, b}, {"same.txt", "same.txt"}), std::vector<std::string>{});
  // Both files asked for the same name, so each must return to its own source path with its own
  // contents.
  EXPECT_EQ(readFile(a), "A");
  EXPECT_EQ(readFile(b), "B");
  EXPECT_TRUE(listTree(dir() + "/Inbox").empty());
  EXPECT_TRUE(sqlRows(db(), "SELECT * FROM files").empty());
  EXPECT_EQ(trellis_getOverallSize(), 0);
  EXPECT_EQ(hooks.notifications(), 0);
  // One error for each call, not for each file: the failed row ends the whole shared transaction.
  // Unlike a call whose sources are merely missing, it notifies nobody.
  EXPECT_EQ(log.errors().size(), 2u);
}

TEST_F(AddingTest, AddWaitsForAnotherConnectionsWriteLock) {
  ASSERT_TRUE(ContentStore::instance().ensureDatabase());
  Database other = Database::open(db());
  // IMMEDIATE takes the write lock at once, so the add below is certain to find it held.
  other.exec("BEGIN IMMEDIATE TRANSACTION");
  other.exec("INSERT INTO overallsize(size) VALUES(100)");
  struct Holder {
    Database* other;
    int waits = 0;
  } holder{&other};
  setBusyObserverForTesting(
      [](void* context, int) {
        auto* h = static_cast<Holder*>(context);
        // Everything runs on one thread, so the lock can be released only from inside the wait
        // itself. The commit happens on the first wait alone, because a second COMMIT would find
        // no open transaction and fail.
        if (h->waits++ == 0) h->other->exec("COMMIT");
      },
      &holder);
  const std::string id = add(source("a", "1234"), "a.txt");
  // The observer's context points at the local holder, so it must be removed before the test
  // returns.
  setBusyObserverForTesting(nullptr, nullptr);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_GE(holder.waits, 1);
  // The other connection's 100 plus the 4 bytes added here; a total read before that commit would
  // have missed the 100.
  EXPECT_EQ(trellis_getOverallSize(), 104);
  EXPECT_TRUE(log.errors().empty());
}

// Whatever the host names a file, its copy lands directly in the folder's
// directory, and nothing appears outside the account directory.
TEST_F(AddingTest, HostileNamesStayInsideTheFolder) {
  // Fixed because a replaced name contains the clock in milliseconds. Each unnamed path below ends
  // in the same 1700000000000, so it takes the time of the call and not the file stamp, which
  // grows by 1 ms a file.
  FixedClock clock(1700000000);
  // Slashes become underscores, so "../x" turns into ".._x". A name with nothing before its last
  // dot is replaced by unnamed, the time, a dot and the extension: ".trellis" gives
  // unnamed.1700000000000.trellis, and an empty name with extension "../x" ends in a dot followed
  // by ".._x".
  struct Case {
    const char* name;
    const char* extension;
    const char* path;
  } cases[] = {
      {"../x", "", "Inbox/.._x"},
      {"a/b", "", "Inbox/a_b"},
      {"..", "", "Inbox/unnamed.1700000000000."},
      {"Folder/../../x", "", "Inbox/Folder_.._.._x"},
      {".trellis-journal", "", "Inbox/unnamed.1700000000000.trellis-journal"},
      {".trellis", "", "Inbox/unnamed.1700000000000.trellis"},
      {"", "../x", "Inbox/unnamed.1700000000000..._x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add(source("f"), c.name, c.extension);
    ASSERT_FALSE(id.empty());
    // Only the path is altered; the name column keeps the host's spelling, slashes and all.
    EXPECT_EQ(sqlRows(db(), "SELECT path, name FROM files WHERE id = '" + id + "'"),
              (Rows{{c.path, c.name}}));
    EXPECT_TRUE(exists(dir() + "/" + c.path));
  }
  // Looks at everything beside acct as well, where a name such as "Folder/../../x" would have put
  // its file had its slashes been kept.
  for (const std::string& entry : insideAccount()) {
    EXPECT_EQ(entry.rfind("acct", 0), 0u) << entry;
  }
  // SQLite names a database's rollback journal by adding -journal to its file name, so a host file
  // at this path would be taken for the database's own.
  EXPECT_FALSE(exists(dir() + "/.trellis-journal"));
  // The schema still has all its entries, so the file added as ".trellis" has not replaced the
  // database.
  EXPECT_EQ(sqlRows(db(), "SELECT count(*) FROM sqlite_master"), Rows{{"20"}});
}

}  // namespace
