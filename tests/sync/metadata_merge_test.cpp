// Merging a peer's metadata answer into a real database in a scratch root.
#include "sync/metadata_merge.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "content/content_store.h"
#include "content/set_aside.h"
#include "foundation/strings.h"
#include "gtest/gtest.h"
#include "support/content_fixture.h"
#include "support/row_seeder.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"

using content_test::CapturedLog;
using content_test::exists;
using content_test::FixedClock;
using content_test::listTree;
using content_test::readFile;
using content_test::Rows;
using content_test::ScratchDir;
using content_test::seedFile;
using content_test::sqlExec;
using content_test::sqlRows;
using content_test::SyncHookCounter;
using content_test::writeFile;
using trellisproto::proto::UpdatedMetadataFileInfoMessage;
using trellisproto::proto::UpdatedMetadataLabelInfoMessage;
using trellisproto::proto::UpdatedMetadataMessage;

using namespace trellis::foundation;

using namespace trellis::content;

using namespace trellis::sync;

namespace {

// The limit is inclusive: in the state table a new file of exactly 1000 bytes becomes Pending and
// one of 1001 bytes becomes Unloaded.
constexpr int64_t kDownloadLimit = 1000;
constexpr uint32_t kNowSeconds = 1'700'000'000;
// Widened to 64 bits before the multiplication, because 1,700,000,000 * 1000 does not fit in 32
// bits. The clock counts in seconds, while the rows hold milliseconds.
constexpr int64_t kNowMs = int64_t{kNowSeconds} * 1000;
// The modification time of every copy the tests write, and the localmtime of
// a copy the store wrote last.
constexpr uint32_t kCopySeconds = 1'600'000'000;
constexpr int64_t kCopyMs = int64_t{kCopySeconds} * 1000;
// Not zero, so that the tests check a difference: a new Pending file of 300 bytes must leave 5300,
// and a merge that adds nothing must leave 5000.
constexpr int64_t kOverallBefore = 5000;
// The SQL texts and expected sync log rows below spell this id out as PEERDB, so a change here has
// to be made there too.
constexpr const char kPeerDatabase[] = "PEERDB";

// A files row put into the database before the merge; a copy is written to
// its path when `copy` is not empty.
struct LocalRow {
  std::string id = "F";
  FileState state = FileState::Local;
  // Older than the 6000 an Element has by default, so a default element wins over a default row.
  // The tests for ignored elements lower the element's stamp to 5000 or below.
  int64_t globaltime = 5000;
  // The same value as in Element, which the merge takes as the same content. A test that wants the
  // peer to have other content changes the element's mtime; that alone is enough, whatever the
  // size says.
  int64_t mtime = 777000;
  std::string path = "Inbox/report.pdf";
  std::string name = "report.pdf";
  std::string extension = "pdf";
  int64_t size = 300;
  int64_t ftime = 123000;
  std::vector<std::string> labels = {"Folder/Inbox"};
  // These are 10 bytes although the row says 300. The merge accepts the mismatch, so a seeded row
  // need not agree with its copy in size.
  std::string copy = "local copy";
  int64_t localmtime = kCopyMs;  // equal to the copy's time: not edited
};

// One file entry of a peer's answer. Apart from the newer globaltime, the defaults repeat those of
// LocalRow, so a test names just the fields in which peer and database differ. The numbers are
// unsigned as in the message, which lets a test send values that a signed column cannot hold.
struct Element {
  std::string id = "F";
  std::string name = "report.pdf";
  std::string extension = "pdf";
  uint64_t size = 300;
  uint64_t ftime = 123000;
  uint64_t mtime = 777000;
  uint64_t globaltime = 6000;
  bool expired = false;
  std::vector<std::string> labels = {"Folder/Inbox"};
};

// Labels are added in the order given, and that order matters: fileLabels returns them in the
// order they were stored, and the tests compare the whole list.
void addElement(UpdatedMetadataMessage& message, const Element& e) {
  UpdatedMetadataFileInfoMessage* file = message.add_files();
  file->set_id(e.id);
  file->set_name(e.name);
  file->set_extension(e.extension);
  file->set_size(e.size);
  file->set_ftime(e.ftime);
  file->set_mtime(e.mtime);
  file->set_globaltime(e.globaltime);
  file->set_expired(e.expired);
  for (const std::string& label : e.labels) file->add_labels(label);
}

void addLabelElement(UpdatedMetadataMessage& message, const std::string& id,
                     const std::string& label, bool active, uint64_t globaltime) {
  UpdatedMetadataLabelInfoMessage* element = message.add_labels();
  element->set_id(id);
  element->set_label(label);
  element->set_active(active);
  element->set_globaltime(globaltime);
}

// An answer without elements, stamped one minute before the fixed clock. That time, and not the
// clock's, is what the sync log must hold after the merge.
UpdatedMetadataMessage answer(int64_t time = kNowMs - 60000) {
  UpdatedMetadataMessage message;
  message.set_database_id(kPeerDatabase);
  message.set_time(static_cast<uint64_t>(time));
  return message;
}

// Sets access and modification time to whole seconds, so the copy's time in milliseconds is
// exactly kCopyMs. A failed ASSERT returns from this helper alone; the calling test is marked as
// failed but runs on.
void setModificationTime(const std::string& path, uint32_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Gives each test a database and content folder of its own below a scratch root, with a fixed
// clock, a counter for sync notifications and a captured log. Tests seed rows and copies, merge an
// answer, then look at the tables through SQL and at the folder directly, so the store's own view
// is not what proves the result.
class MetadataMergeTest : public ::testing::Test {
 protected:
  // The order counts: the store must know its root and account before it can create the database,
  // and the overall size can be written once the database exists. A fatal failure here makes the
  // test framework skip the test body.
  void SetUp() override {
    ASSERT_TRUE(store_.configure(root_.path(), "acct", root_ / "tmp", {}, {}, {}, int64_t{1} << 40,
                                 kDownloadLimit));
    ASSERT_TRUE(store_.ensureDatabase());
    Database db = store_.openDatabase();
    writeOverallSize(db, kOverallBefore);
  }

  std::string dbPath() const { return store_.databasePath(); }
  std::string inDb(const std::string& relative) const { return store_.dbDir() + "/" + relative; }

  // The row with localtime 1000, and its copy.
  void seed(const LocalRow& row) {
    // The localtime of 1000 marks a row as untouched. A merge that changes the row writes the
    // clock's time there, so the column tells whether the row was written at all.
    seedFile(dbPath(), {.id = row.id,
                        .path = row.path,
                        .name = row.name,
                        .extension = row.extension,
                        .size = row.size,
                        .state = row.state,
                        .ftime = row.ftime,
                        .mtime = row.mtime,
                        .localmtime = row.localmtime,
                        .globaltime = row.globaltime,
                        .localtime = 1000,
                        .labels = row.labels});
    // The time is set after the contents, since writing the file would move its modification time
    // to the present and make the copy look edited.
    if (!row.copy.empty()) {
      writeFile(inDb(row.path), row.copy);
      setModificationTime(inDb(row.path), kCopySeconds);
    }
  }

  // The tests pick columns by position: 0 path, 1 name, 2 extension, 3 size, 4 state, 5 ftime, 6
  // mtime, 7 globaltime, 8 localtime, 9 localmtime. A new column belongs at the end. Values arrive
  // as text, which is why numbers are compared through to_string.
  Rows fileRow(const std::string& id) const {
    return sqlRows(dbPath(),
                   "SELECT path, name, extension, size, state, ftime, mtime, globaltime, "
                   "localtime, localmtime FROM files WHERE id = '" +
                       id + "'");
  }
  // Ordered by rowid to show the order of insertion. It lets the tests see that a Folder/Inbox
  // added by the merge comes after the peer's own labels.
  std::vector<std::string> fileLabels(const std::string& id) const {
    std::vector<std::string> labels;
    for (const auto& row :
         sqlRows(dbPath(), "SELECT label FROM filelabels WHERE id = '" + id + "' ORDER BY rowid")) {
      labels.push_back(row[0]);
    }
    return labels;
  }
  int64_t overallSize() {
    Database db = store_.openDatabase();
    return readOverallSize(db);
  }
  // Every row of every table, and every file below the root with its
  // contents: what a merge that fails must leave as it found. (Directories
  // are left out: a move back leaves the folder directory it had created.)
  std::vector<std::string> snapshot() const {
    std::vector<std::string> lines;
    for (const char* table : {"id", "labels", "overallsize", "synclog", "files", "filelabels"}) {
      for (const auto& row : sqlRows(dbPath(), std::string("SELECT * FROM ") + table)) {
        // The table name starts the line, so equal values in two tables cannot be mistaken for
        // each other.
        std::string line = table;
        for (const std::string& value : row) line += "|" + value;
        lines.push_back(line);
      }
    }
    for (const std::string& entry : listTree(root_.path())) {
      const std::string path = root_ / entry;
      std::error_code error;
      if (entry == "acct/.trellis") continue;  // the database, read above
      // symlink_status looks at the link itself, so a link to a directory would not be passed over
      // as a directory here.
      if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) continue;
      // The change journal stays between operations; empty, it holds nothing.
      if (entry == "acct/.trellis-changes" && readFile(path).empty()) continue;
      lines.push_back(entry + "=" + readFile(path));
    }
    return lines;
  }

  // Members are destroyed in reverse order, so the store goes first, while the clock, the hooks,
  // the log and the scratch directory still exist.
  ScratchDir root_;
  FixedClock clock_{kNowSeconds};
  SyncHookCounter hooks_;
  CapturedLog log_;
  ContentStore store_;
};

// --- The state table

struct StateCase {
  // Also the last part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* title;
  bool hasLocal = false;  // the row of LocalRow `local` (and its copy) is there before
  LocalRow local = {};
  Element element = {};
  const char* untracked = nullptr;  // a file put into the content folder, relative, or null
  // Expected afterwards:
  FileState state = FileState::Local;
  // Empty by default, since a file that is new here has no path until there is a copy to place.
  const char* path = "";         // stored path
  const char* copyAt = nullptr;  // where the local copy lies, relative; null when it is gone
  // What the merge adds to the overall size. A file counts when it becomes wanted: a new one of
  // 300 bytes adds 300 and a revived one of 500 adds 500. A row that was already Local or Pending
  // adds nothing, even when its size changes, and one that turns from Pending to Unloaded takes
  // nothing away.
  int64_t overallAdded = 0;
  // The expected return value. It also selects what the test compares: the peer's values when
  // true, the seeded stamps when false.
  bool changed = true;
  std::vector<std::string> labels = {"Folder/Inbox"};
  size_t errors = 0;  // Error lines
};

// Test names and failure messages show the case by its title.
void PrintTo(const StateCase& c, std::ostream* out) { *out << c.title; }

// A row without a copy on disk, and by default without a path, for the states in which the
// contents are not held here.
LocalRow localIn(FileState state, const std::string& path = std::string()) {
  LocalRow row;
  row.state = state;
  row.path = path;
  row.copy.clear();
  return row;
}

// Starts from the defaults and applies one edit, so a case shows just what sets it apart. The
// parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
Element element(void (*edit)(Element&)) {
  Element e;
  edit(e);
  return e;
}

// Built on first use inside the function, because the suite below is instantiated during static
// initialization, when a global vector in another file might not be constructed yet.
const std::vector<StateCase>& stateCases() {
  static const std::vector<StateCase> cases = {
      {.title = "NewAtTheLimitIsPending",
       .element = element([](Element& e) {
         // Exactly at the limit, so still Pending, and all 1000 bytes are counted. The element has
         // no folder label, so the merge appends Folder/Inbox after Tag/x.
         e.size = kDownloadLimit;
         e.labels = {"Tag/x"};
       }),
       .state = FileState::Pending,
       .overallAdded = kDownloadLimit,
       .labels = {"Tag/x", "Folder/Inbox"}},
      {.title = "NewOneByteOverTheLimitIsUnloaded",
       .element = element([](Element& e) { e.size = kDownloadLimit + 1; }),
       .state = FileState::Unloaded},
      {.title = "NewExpiredStaysExpiredWithItsLabels",
       .element = element([](Element& e) {
         // Ten bytes would fit under the limit, yet the peer's expired flag decides: the row is
         // Expired and nothing is added to the overall size.
         e.expired = true;
         e.size = 10;
         e.labels = {"Tag/old"};
       }),
       .state = FileState::Expired,
       .labels = {"Tag/old", "Folder/Inbox"}},
      {.title = "NewEmptyFileAddsNothing",
       .element = element([](Element& e) { e.size = 0; }),
       .state = FileState::Pending},
      {.title = "NewWithAFolderGetsNoInbox",
       .element = element([](Element& e) {
         // One folder label is enough to keep Folder/Inbox from being appended; the tag after it
         // makes no difference.
         e.labels = {"Folder/Work", "Tag/y"};
       }),
       .state = FileState::Pending,
       .overallAdded = 300,
       .labels = {"Folder/Work", "Tag/y"}},
      {.title = "EqualStampChangesNothing",
       .hasLocal = true,
       .element = element([](Element& e) {
         // Equal to the row's 5000, so the whole element is ignored. The other mtime and name are
         // there to show up in the row or on disk if a tie were taken as newer.
         e.globaltime = 5000;
         e.mtime = 1;
         e.name = "other.pdf";
       }),
       .path = "Inbox/report.pdf",
       .copyAt = "Inbox/report.pdf",
       .changed = false},
      {.title = "OlderStampChangesNothing",
       .hasLocal = true,
       .element = element([](Element& e) {
         e.globaltime = 4999;
         e.mtime = 1;
       }),
       .path = "Inbox/report.pdf",
       .copyAt = "Inbox/report.pdf",
       .changed = false},
      {.title = "ExpiredIsRevivedAsPending",
       .hasLocal = true,
       .local = localIn(FileState::Expired),
       .element = element([](Element& e) { e.size = 500; }),
       .state = FileState::Pending,
       .overallAdded = 500},
      {.title = "ExpiredIsRevivedAsUnloadedWhenLarge",
       .hasLocal = true,
       .local = localIn(FileState::Expired),
       .element = element([](Element& e) { e.size = 5000; }),
       .state = FileState::Unloaded},
      {.title = "ExpiredStaysExpired",
       .hasLocal = true,
       .local = localIn(FileState::Expired),
       .element = element([](Element& e) { e.expired = true; }),
       .state = FileState::Expired},
      {.title = "LocalWithOtherContentIsRefetched",
       .hasLocal = true,
       .element = element([](Element& e) {
         // The changed mtime marks other content, so the old copy goes and the row keeps its path.
         // At 50000 bytes the file is far over the limit of 1000 but still becomes Pending, not
         // Unloaded: the limit does not apply to a file that was held here.
         e.mtime = 888000;
         e.size = 50000;
       }),
       .state = FileState::Pending,
       .path = "Inbox/report.pdf"},
      {.title = "LocalWithSameContentStays",
       .hasLocal = true,
       .element = element([](Element& e) { e.labels = {"Tag/z"}; }),
       .path = "Inbox/report.pdf",
       .copyAt = "Inbox/report.pdf",
       .labels = {"Tag/z", "Folder/Inbox"}},
      {.title = "LocalRenamedMovesInItsFolder",
       .hasLocal = true,
       .element = element([](Element& e) { e.name = "summary.pdf"; }),
       .path = "Inbox/summary.pdf",
       .copyAt = "Inbox/summary.pdf"},
      {.title = "LocalRenamedOntoAnUntrackedFileTakesTheNextName",
       .hasLocal = true,
       .element = element([](Element& e) { e.name = "summary.pdf"; }),
       .untracked = "Inbox/summary.pdf",
       .path = "Inbox/summary - 1.pdf",
       .copyAt = "Inbox/summary - 1.pdf"},
      {.title = "LocalRenamedWithoutItsCopyKeepsItsPath",
       .hasLocal = true,
       .local =
           [] {
             // A Local row whose copy is missing on disk. The rename then has nothing to move, so
             // the path stays as it was while the peer's name is still stored.
             LocalRow row;
             row.copy.clear();
             return row;
           }(),
       .element = element([](Element& e) { e.name = "summary.pdf"; }),
       .path = "Inbox/report.pdf",
       .errors = 1},  // the failed move
      {.title = "LocalFolderOfTheSameDirectoryIsNoMove",
       .hasLocal = true,
       .element = element([](Element& e) { e.labels = {"Folder/Inbox/"}; }),
       .path = "Inbox/report.pdf",
       .copyAt = "Inbox/report.pdf",
       .labels = {"Folder/Inbox/"}},
      {.title = "LocalInANewFolderMovesThere",
       .hasLocal = true,
       .element = element([](Element& e) {
         // The copy goes to the directory of the first folder label, here also the deeper one, and
         // both labels are stored.
         e.labels = {"Folder/Work/2013", "Folder/Work"};
       }),
       .path = "Work/2013/report.pdf",
       .copyAt = "Work/2013/report.pdf",
       .labels = {"Folder/Work/2013", "Folder/Work"}},
      {.title = "LocalExpiredOnThePeerStaysLocal",
       .hasLocal = true,
       .element = element([](Element& e) {
         // The peer no longer has the contents but this side does, so the row stays Local and
         // keeps its copy. The changed ftime shows that the rest of the element is applied all the
         // same.
         e.expired = true;
         e.ftime = 999000;
       }),
       .path = "Inbox/report.pdf",
       .copyAt = "Inbox/report.pdf"},
      {.title = "PendingStaysPending",
       .hasLocal = true,
       .local = localIn(FileState::Pending),
       .element = element([](Element& e) { e.size = 400; }),
       .state = FileState::Pending},
      {.title = "PendingBecomesUnloadedWhenLarge",
       .hasLocal = true,
       .local = localIn(FileState::Pending),
       .element = element([](Element& e) { e.size = 5000; }),
       .state = FileState::Unloaded},
      {.title = "UnloadedStaysUnloadedWhenSmall",
       .hasLocal = true,
       .local = localIn(FileState::Unloaded, "Inbox/report.pdf"),
       .element = element([](Element& e) { e.size = 1; }),
       .state = FileState::Unloaded,
       .path = "Inbox/report.pdf"},
  };
  return cases;
}

class MergeStateTable : public MetadataMergeTest,
                        public ::testing::WithParamInterface<StateCase> {};

TEST_P(MergeStateTable, RowCopyAndOverallSize) {
  const StateCase& c = GetParam();
  if (c.hasLocal) seed(c.local);
  if (c.untracked != nullptr) writeFile(inDb(c.untracked), "untracked");
  UpdatedMetadataMessage message = answer();
  addElement(message, c.element);

  EXPECT_EQ(mergeUpdatedMetadata(store_, message), c.changed);

  const Rows row = fileRow("F");
  // Fatal, because the lines below index into the first row.
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][4], std::to_string(static_cast<int>(c.state)));
  EXPECT_EQ(row[0][0], c.path);
  const Element& e = c.element;
  // An applied element replaces the peer's fields as a whole and stamps localtime with the clock.
  // An ignored one must leave both the old globaltime and the seeded 1000.
  if (c.changed) {
    EXPECT_EQ(row[0][1], e.name);
    EXPECT_EQ(row[0][3], std::to_string(e.size));
    EXPECT_EQ(row[0][5], std::to_string(e.ftime));
    EXPECT_EQ(row[0][6], std::to_string(e.mtime));
    EXPECT_EQ(row[0][7], std::to_string(e.globaltime));
    EXPECT_EQ(row[0][8], std::to_string(kNowMs));  // localtime
  } else {
    EXPECT_EQ(row[0][7], std::to_string(c.local.globaltime));
    EXPECT_EQ(row[0][8], "1000");
  }
  EXPECT_EQ(fileLabels("F"), c.labels);
  EXPECT_EQ(overallSize(), kOverallBefore + c.overallAdded);

  // Contents and localmtime together show that the copy was moved and not written anew. A
  // localmtime that drifted from the file's own time would make the next change check report an
  // edit.
  if (c.copyAt != nullptr) {
    EXPECT_EQ(readFile(inDb(c.copyAt)), c.local.copy);
    // The store wrote the copy last, wherever it now lies.
    EXPECT_EQ(row[0][9], std::to_string(kCopyMs));
  }
  // Applies when there was a copy and it was either deleted or moved; for a copy that stays in
  // place the old path is the right one and the check is skipped.
  if (c.hasLocal && !c.local.copy.empty() && (c.copyAt == nullptr || c.local.path != c.copyAt)) {
    EXPECT_FALSE(exists(inDb(c.local.path))) << "the old copy is still there";
  }
  if (c.untracked != nullptr) {
    EXPECT_EQ(readFile(inDb(c.untracked)), "untracked");
  }
  // Deleted copies are gone for good once the merge committed.
  for (const std::string& entry : listTree(store_.dbDir())) {
    EXPECT_FALSE(isSetAsideName(entry)) << entry;
  }
  EXPECT_EQ(log_.errors().size(), c.errors);
  // Applying a peer's changes is not a local change, so the peers are not told. The one merge here
  // that does notify is the one that keeps a user's edit as a new file.
  EXPECT_EQ(hooks_.notifications(), 0);
}

INSTANTIATE_TEST_SUITE_P(States, MergeStateTable, ::testing::ValuesIn(stateCases()),
                         [](const auto& info) { return std::string(info.param.title); });

// A copy that cannot be moved stays where its row says, and the host hears
// of it as of a failed move when labelling or renaming.
TEST_F(MetadataMergeTest, MoveThatFailsKeepsTheCopyAndLogsIt) {
  seed({});
  // A plain file named Work keeps the directory Work from being created, so the move into that
  // folder must fail.
  writeFile(inDb("Work"), "a file where the folder's directory belongs");
  UpdatedMetadataMessage message = answer();
  addElement(message, element([](Element& e) {
               e.name = "summary.pdf";
               e.labels = {"Folder/Work"};
             }));

  EXPECT_TRUE(mergeUpdatedMetadata(store_, message));

  const Rows row = fileRow("F");
  // The path follows the bytes, while name and labels follow the peer. After a failed move they
  // disagree, so code that needs the copy has to go by the path.
  EXPECT_EQ(row[0][0], "Inbox/report.pdf");
  EXPECT_EQ(row[0][1], "summary.pdf");
  EXPECT_EQ(row[0][4], "1");
  EXPECT_EQ(fileLabels("F"), std::vector<std::string>{"Folder/Work"});
  EXPECT_EQ(readFile(inDb("Inbox/report.pdf")), "local copy");
  const std::vector<std::string> errors = log_.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(inDb("Inbox/report.pdf")), std::string::npos) << errors[0];
  EXPECT_EQ(hooks_.notifications(), 0);
}

// --- Label elements

TEST_F(MetadataMergeTest, LabelElementsAreMatchedByIdAndStamp) {
  // The ids say how each row relates to its element. In the rows that must stay as they are, label
  // and state both differ from the element's, so a wrong overwrite would be seen.
  sqlExec(dbPath(),
          "INSERT INTO labels(id, label, state, globaltime, localtime) VALUES"
          "('NEWER', 'Tag/b', 1, 100, 1),"
          "('OLDER', 'Tag/c', 1, 100, 1),"
          "('EQUAL', 'Tag/d', 0, 100, 1),"
          "('ZERO', 'Tag/e', 1, 0, 1)");
  UpdatedMetadataMessage message = answer();
  addLabelElement(message, "FRESH", "Tag/a", true, 10);
  // An inactive label that is unknown here is still inserted, with state 0, so its stamp is on
  // record when an older element for the same id arrives.
  addLabelElement(message, "GONE", "Tag/gone", false, 10);
  addLabelElement(message, "NEWER", "Tag/b2", false, 200);
  addLabelElement(message, "OLDER", "Tag/c2", false, 50);
  addLabelElement(message, "EQUAL", "Tag/d2", true, 100);
  addLabelElement(message, "ZERO", "Tag/e2", false, 1);

  EXPECT_TRUE(mergeUpdatedMetadata(store_, message));

  const Rows rows = sqlRows(dbPath(),
                            "SELECT id, label, state, globaltime, localtime FROM labels "
                            "ORDER BY id");
  const std::string now = std::to_string(kNowMs);
  EXPECT_EQ(rows, (Rows{{"EQUAL", "Tag/d", "0", "100", "1"},
                        {"FRESH", "Tag/a", "1", "10", now},
                        {"GONE", "Tag/gone", "0", "10", now},
                        {"NEWER", "Tag/b2", "0", "200", now},
                        {"OLDER", "Tag/c", "1", "100", "1"},
                        {"ZERO", "Tag/e2", "0", "1", now}}));
  EXPECT_TRUE(log_.errors().empty());
}

TEST_F(MetadataMergeTest, OlderAndEqualLabelElementsAreNoChange) {
  sqlExec(dbPath(),
          "INSERT INTO labels(id, label, state, globaltime, localtime) VALUES"
          "('L', 'Tag/b', 1, 100, 1)");
  UpdatedMetadataMessage message = answer();
  addLabelElement(message, "L", "Tag/x", false, 100);
  addLabelElement(message, "L", "Tag/y", false, 99);
  EXPECT_FALSE(mergeUpdatedMetadata(store_, message));
  EXPECT_EQ(sqlRows(dbPath(), "SELECT label, state FROM labels"), (Rows{{"Tag/b", "1"}}));
}

// --- The sync log and the empty answer

TEST_F(MetadataMergeTest, EmptyAnswerReplacesTheSyncLogAndRewritesTheOverallSize) {
  // Two sync log rows for the answering peer, one for another, and two overall sizes. The merge
  // must reduce the first pair to one row with the answer's time, leave OTHER alone, and reduce
  // the sizes to the single value 9.
  sqlExec(dbPath(),
          "INSERT INTO synclog(corbelanid, synctime) VALUES('PEERDB', 1), ('PEERDB', 2), "
          "('OTHER', 3);"
          "DELETE FROM overallsize; INSERT INTO overallsize(size) VALUES(7), (9)");
  const int64_t answerTime = kNowMs - 5000;

  // False although tables were written: the return value speaks of file and label changes, not of
  // the sync log or the overall size.
  EXPECT_FALSE(mergeUpdatedMetadata(store_, answer(answerTime)));

  EXPECT_EQ(sqlRows(dbPath(), "SELECT corbelanid, synctime FROM synclog ORDER BY corbelanid"),
            (Rows{{"OTHER", "3"}, {"PEERDB", std::to_string(answerTime)}}));
  EXPECT_EQ(sqlRows(dbPath(), "SELECT size FROM overallsize"), (Rows{{"9"}}));
  const std::vector<std::string> lines = log_.messages();
  ASSERT_EQ(lines.size(), 1u);
  // The elapsed time varies from run to run, so the test checks the start of the line and the
  // closing s. With position 0, rfind tests for a prefix.
  EXPECT_EQ(lines[0].rfind("Updated 0 items in ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].back(), 's');
  EXPECT_EQ(hooks_.notifications(), 0);
}

TEST_F(MetadataMergeTest, LogCountsEveryFileElement) {
  seed({});
  UpdatedMetadataMessage message = answer();
  // Ignored because 1 is older than 5000, but still counted in the log line. The count is of
  // elements received, not of rows changed.
  addElement(message, element([](Element& e) { e.globaltime = 1; }));  // older: no change
  addElement(message, element([](Element& e) { e.id = "G"; }));
  EXPECT_TRUE(mergeUpdatedMetadata(store_, message));
  const std::vector<std::string> lines = log_.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Updated 2 items in ", 0), 0u) << lines[0];
}

// --- Hostile texts from a peer

struct HostileCase {
  const char* title;
  const char* name;
  const char* extension;
  const char* folder;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.title; }

class MergeHostileNames : public MetadataMergeTest,
                          public ::testing::WithParamInterface<HostileCase> {};

// The peer's texts are stored unchanged in the name, extension and label columns; the limits apply
// to the path built from them. The test therefore expects the raw texts in the row and checks the
// path piece by piece.
TEST_P(MergeHostileNames, CopiesStayInsideTheContentFolder) {
  const HostileCase& c = GetParam();
  seed({});
  UpdatedMetadataMessage message = answer();
  // The Local file moves to the peer's name and folder; a new file only gets
  // a row, but the texts are the same.
  Element moved;
  moved.name = c.name;
  moved.extension = c.extension;
  moved.labels = {c.folder};
  addElement(message, moved);
  Element added = moved;
  added.id = "NEW";
  addElement(message, added);

  EXPECT_TRUE(mergeUpdatedMetadata(store_, message));

  const Rows row = fileRow("F");
  ASSERT_EQ(row.size(), 1u);
  const std::string path = row[0][0];
  EXPECT_EQ(row[0][1], c.name);
  EXPECT_EQ(row[0][2], c.extension);
  EXPECT_EQ(fileLabels("F"), std::vector<std::string>{c.folder});
  EXPECT_EQ(fileLabels("NEW"), std::vector<std::string>{c.folder});
  EXPECT_EQ(readFile(inDb(path)), "local copy") << path;
  // One folder directory and one file-name component, none of them a name
  // the store keeps for itself.
  size_t start = 0;
  // Splits the path at each slash: Inbox/a.txt gives Inbox, then a.txt. For the last piece end is
  // npos and substr stops at the end of the string. An absolute path fails too, since its first
  // piece is empty.
  for (size_t end = 0; end != std::string::npos; start = end + 1) {
    end = path.find('/', start);
    const std::string component = path.substr(start, end - start);
    EXPECT_FALSE(component.empty() || component == "." || component == "..") << path;
    EXPECT_NE(component.rfind(".trellis", 0), 0u) << path;
  }
  // Lists the whole scratch root, not just the content folder, so that a file written one or more
  // levels up would be found.
  for (const std::string& entry : listTree(root_.path())) {
    EXPECT_TRUE(entry.rfind("acct", 0) == 0 || entry.rfind("tmp", 0) == 0) << entry;
  }
  EXPECT_TRUE(exists(dbPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MergeHostileNames,
    ::testing::Values(HostileCase{"ParentInName", "../../escape.txt", "txt", "Folder/Inbox"},
                      HostileCase{"SeparatorsInName", "a/b\\c.txt", "txt", "Folder/Inbox"},
                      HostileCase{"DotDotName", "..", "", "Folder/Inbox"},
                      HostileCase{"DatabaseName", ".trellis", "", "Folder/Inbox"},
                      HostileCase{"JournalName", ".trellis-journal", "x", "Folder/Inbox"},
                      HostileCase{"HostileExtension", "", "/../../e", "Folder/Inbox"},
                      HostileCase{"ParentFolder", "report.pdf", "pdf", "Folder/../../x"},
                      HostileCase{"DotDotFolder", "report.pdf", "pdf", "Folder/.."},
                      HostileCase{"BackslashFolder", "report.pdf", "pdf", "Folder/..\\..\\up"},
                      HostileCase{"DatabaseFolder", "report.pdf", "pdf", "Folder/.trellis"},
                      HostileCase{"EmptyFolder", "report.pdf", "pdf", "Folder//"}),
    [](const auto& info) { return std::string(info.param.title); });

// --- Values the store never holds

TEST_F(MetadataMergeTest, ValuesOfTwoToTheSixtyTwoAndMoreAreRejected) {
  // As signed numbers, 2^63 and 2^64 - 1 turn negative, but 2^62 stays positive. It is here to
  // show that the merge checks the bound itself and not merely the sign.
  constexpr uint64_t kTooLarge[] = {uint64_t{1} << 62, uint64_t{1} << 63, ~uint64_t{0}};
  seed({});
  UpdatedMetadataMessage message = answer();
  int n = 0;
  for (uint64_t value : kTooLarge) {
    Element size;
    // Each value gets ids of its own, such as S0, M0 and G0, so a row that slipped through would
    // appear by name in the list at the end.
    size.id = formatString("S%d", n);
    size.size = value;
    addElement(message, size);
    Element mtime;
    mtime.id = formatString("M%d", n);
    mtime.mtime = value;
    addElement(message, mtime);
    Element stamp;
    stamp.id = formatString("G%d", n);
    stamp.globaltime = value;
    addElement(message, stamp);
    // The existing row is not replaced by a stamp out of range either.
    Element existing;
    // Read as unsigned, each of these stamps is newer than the row's 5000, so without the range
    // check the existing row would be overwritten.
    existing.globaltime = value;
    addElement(message, existing);
    addLabelElement(message, formatString("L%d", n), "Tag/x", true, value);
    ++n;
  }
  // The largest value allowed, 2^62 - 1, for mtime and globaltime. The size is zero so that this
  // accepted file leaves the overall size alone.
  addElement(message, element([](Element& e) {
               e.id = "EDGE";
               e.size = 0;
               e.mtime = (uint64_t{1} << 62) - 1;
               e.globaltime = (uint64_t{1} << 62) - 1;
             }));

  // True because of EDGE: a bad element is dropped by itself and the rest of the answer is still
  // merged.
  EXPECT_TRUE(mergeUpdatedMetadata(store_, message));

  EXPECT_EQ(sqlRows(dbPath(), "SELECT id, globaltime FROM files ORDER BY id"),
            (Rows{{"EDGE", std::to_string((int64_t{1} << 62) - 1)}, {"F", "5000"}}));
  EXPECT_TRUE(sqlRows(dbPath(), "SELECT id FROM labels").empty());
  // One error for each rejected element: three values times four file elements, plus three label
  // elements, makes 15.
  EXPECT_EQ(log_.errors().size(), 3u * 4u + 3u);
  EXPECT_EQ(overallSize(), kOverallBefore);
}

TEST_F(MetadataMergeTest, ProcessWideStoreMergesForTheSyncEngine) {
  // Configured with another account name, so it shares the scratch root with store_ but not its
  // database. Nothing here calls ensureDatabase before the merge.
  ContentStore& store = ContentStore::instance();
  ASSERT_TRUE(
      store.configure(root_.path(), "shared", root_ / "tmp", {}, {}, {}, 0, kDownloadLimit));
  UpdatedMetadataMessage message = answer();
  addElement(message, {});
  EXPECT_TRUE(mergeUpdatedMetadata(store, message));
  EXPECT_FALSE(mergeUpdatedMetadata(store, message));  // the same stamp again
  EXPECT_EQ(sqlRows(store.databasePath(), "SELECT id, state FROM files"), (Rows{{"F", "2"}}));
}

TEST_F(MetadataMergeTest, NegativeFtimeRoundTrips) {
  constexpr int64_t kBefore1970 = -86'400'000;
  UpdatedMetadataMessage message = answer();
  // The cast wraps to 2^64 - 86,400,000, far above 2^62, and the element is still accepted: the
  // bound on size, mtime and globaltime does not cover ftime, where times before 1970 are valid.
  // The lambda needs no capture for the constant because it uses just its value.
  addElement(message, element([](Element& e) { e.ftime = static_cast<uint64_t>(kBefore1970); }));
  ASSERT_TRUE(mergeUpdatedMetadata(store_, message));
  EXPECT_EQ(fileRow("F")[0][5], std::to_string(kBefore1970));
  // Read back through the store's own readers as well as through SQL, since each must return the
  // signed value.
  Database db = store_.openDatabase();
  EXPECT_EQ(fileFtime(db, "F"), kBefore1970);
  EXPECT_EQ(readFileInfo(db, store_.dbDir(), "F").ftime, kBefore1970);
}

// --- A user's edit that no peer has seen

TEST_F(MetadataMergeTest, EditedCopyIsKeptAsANewLocalFile) {
  LocalRow local;
  local.path = "Work/report.pdf";
  local.labels = {"Folder/Work", "Tag/mine"};
  local.copy = "my edit";
  // One second older than the copy's own time, which is how the store recognises an edit made
  // after its last write. Together with the peer's new mtime below, both sides have new content.
  local.localmtime = kCopyMs - 1000;  // written by the store before the user's edit
  seed(local);
  UpdatedMetadataMessage message = answer();
  addElement(message, element([](Element& e) {
               e.mtime = 888000;  // the peer's own new content
               e.size = 40;
               e.labels = {"Folder/Work", "Tag/theirs"};
             }));

  EXPECT_TRUE(mergeUpdatedMetadata(store_, message));

  // The peer's version is wanted, under the row the peer knows.
  const Rows original = fileRow("F");
  EXPECT_EQ(original[0][4], "2");
  EXPECT_EQ(original[0][0], "Work/report.pdf");
  EXPECT_EQ(fileLabels("F"), (std::vector<std::string>{"Folder/Work", "Tag/theirs"}));
  // The user's version is a file of its own, in the same folder with the
  // same labels, under a free name, with stamps of its own.
  const Rows kept = sqlRows(dbPath(),
                            "SELECT id, path, name, extension, size, state, ftime, mtime, "
                            "globaltime, localtime, localmtime FROM files WHERE id != 'F'");
  ASSERT_EQ(kept.size(), 1u);
  const std::string now = std::to_string(kNowMs);
  // The kept file needs an id of its own, 32 characters long, because F goes on standing for the
  // peer's version.
  EXPECT_EQ(kept[0][0].size(), 32u);
  // The size of 7 is the length of the edit itself, not the 300 in the old row. Both mtime and
  // localmtime are the copy's own time; ftime, globaltime and localtime are the clock's.
  EXPECT_EQ(std::vector<std::string>(kept[0].begin() + 1, kept[0].end()),
            (std::vector<std::string>{"Work/report - 1.pdf", "report - 1.pdf", "pdf", "7", "1", now,
                                      std::to_string(kCopyMs), now, now, std::to_string(kCopyMs)}));
  EXPECT_EQ(fileLabels(kept[0][0]), (std::vector<std::string>{"Folder/Work", "Tag/mine"}));
  EXPECT_EQ(readFile(inDb("Work/report - 1.pdf")), "my edit");
  EXPECT_FALSE(exists(inDb("Work/report.pdf")));
  // Just the 7 bytes of the kept copy are added. The peer's 40 bytes are not, since F was already
  // Local before the merge.
  EXPECT_EQ(overallSize(), kOverallBefore + 7);
  // Told to the peers like any local addition, once the merge committed.
  EXPECT_EQ(hooks_.notifications(), 1);
  // The kept file is in step with its copy: nothing left for the change
  // check to find.
  EXPECT_FALSE(store_.checkIfExternallyModified({}));
}

// An edited copy whose folder cannot take it (a file lies where its
// directory belongs, as a folder too deep for any path would) stays where it
// lies as a file of its own: the page is merged, the unrelated row with it.
TEST_F(MetadataMergeTest, AnEditedCopyThatCannotReachItsFolderDoesNotHoldThePageBack) {
  LocalRow local;
  local.labels = {"Folder/Work"};  // an earlier move there failed
  local.copy = "my edit";
  local.localmtime = kCopyMs - 1000;
  seed(local);
  writeFile(inDb("Work"), "a file where the folder's directory belongs");
  UpdatedMetadataMessage message = answer();
  addElement(message, element([](Element& e) {
               e.mtime = 888000;
               e.labels = {"Folder/Work"};
             }));
  addElement(message, element([](Element& e) { e.id = "UNRELATED"; }));

  EXPECT_TRUE(mergeUpdatedMetadata(store_, message));

  EXPECT_EQ(fileRow("F")[0][4], "2");
  EXPECT_EQ(sqlRows(dbPath(), "SELECT state FROM files WHERE id = 'UNRELATED'"), (Rows{{"2"}}));
  // Split off like any edited copy, but with path and name unchanged, because the bytes could not
  // be moved.
  EXPECT_EQ(sqlRows(dbPath(),
                    "SELECT path, name, state FROM files WHERE id NOT IN ('F', "
                    "'UNRELATED')"),
            (Rows{{"Inbox/report.pdf", "report.pdf", "1"}}));
  EXPECT_EQ(readFile(inDb("Inbox/report.pdf")), "my edit");
  // The answer's time in the sync log shows that the merge was committed in spite of the failed
  // move.
  EXPECT_EQ(sqlRows(dbPath(), "SELECT synctime FROM synclog"),
            (Rows{{std::to_string(kNowMs - 60000)}}));
  EXPECT_EQ(log_.errors().size(), 1u);
}

TEST_F(MetadataMergeTest, EditedCopyThatOnlyMovesStillLooksEdited) {
  LocalRow local;
  // Looks edited, but the element keeps the default mtime of 777000, so the peer has no new
  // content and there is no conflict to split into two files.
  local.localmtime = kCopyMs - 1000;
  seed(local);
  UpdatedMetadataMessage message = answer();
  addElement(message, element([](Element& e) {
               e.name = "summary.pdf";
               e.labels = {"Folder/Work"};
             }));

  EXPECT_TRUE(mergeUpdatedMetadata(store_, message));

  const Rows row = fileRow("F");
  EXPECT_EQ(row[0][4], "1");
  EXPECT_EQ(row[0][0], "Work/summary.pdf");
  EXPECT_EQ(readFile(inDb("Work/summary.pdf")), "local copy");
  // The next change check compares the copy's time with this and finds the
  // edit.
  EXPECT_EQ(row[0][9], std::to_string(kCopyMs - 1000));
  // Still one row: an edit is split off when the peer's content replaces the copy, not when the
  // copy merely moves.
  EXPECT_EQ(sqlRows(dbPath(), "SELECT count(*) FROM files"), (Rows{{"1"}}));
  EXPECT_EQ(hooks_.notifications(), 0);
  EXPECT_TRUE(store_.checkIfExternallyModified({}));
}

// --- Applied whole or not at all

TEST_F(MetadataMergeTest, FailureInTheMiddleLeavesEverythingAsItWas) {
  LocalRow renamed;
  renamed.id = "A";
  renamed.path = "Inbox/a.txt";
  renamed.name = "a.txt";
  renamed.copy = "copy of a";
  seed(renamed);
  LocalRow edited;
  edited.id = "E";
  edited.path = "Inbox/e.txt";
  edited.name = "e.txt";
  edited.copy = "edit of e";
  // Any value other than the copy's own time marks it as edited; the element's other mtime below
  // then forces the merge to keep the edit as a new file.
  edited.localmtime = 1;
  seed(edited);
  LocalRow refetched;
  refetched.id = "B";
  refetched.path = "Inbox/b.txt";
  refetched.name = "b.txt";
  refetched.copy = "copy of b";
  seed(refetched);
  // Makes the database refuse the update of B. Its element comes after those for NEW, A and E, so
  // by then there is an inserted row, a moved copy and a kept edit to undo. The old sync time of
  // 42 must survive as well.
  sqlExec(dbPath(),
          "INSERT INTO synclog(corbelanid, synctime) VALUES('PEERDB', 42);"
          "CREATE TRIGGER abort_b BEFORE UPDATE ON files WHEN NEW.id = 'B' "
          "BEGIN SELECT RAISE(ABORT, 'aborted for the test'); END");
  // Taken after the trigger and all seeds are in place, so that the merge is the one thing that
  // could make a difference.
  const std::vector<std::string> before = snapshot();

  UpdatedMetadataMessage message = answer();
  addElement(message, element([](Element& e) { e.id = "NEW"; }));
  addElement(message, element([](Element& e) {
               e.id = "A";
               e.name = "renamed.txt";
               e.labels = {"Folder/Elsewhere"};
             }));
  addElement(message, element([](Element& e) {
               e.id = "E";
               e.mtime = 1;
             }));
  addElement(message, element([](Element& e) {
               e.id = "B";
               e.mtime = 1;
             }));
  addLabelElement(message, "LBL", "Tag/a", true, 10);

  EXPECT_FALSE(mergeUpdatedMetadata(store_, message));

  EXPECT_EQ(snapshot(), before);
  ASSERT_EQ(log_.errors().size(), 1u);
  EXPECT_NE(log_.errors()[0].find("aborted for the test"), std::string::npos) << log_.errors()[0];
  // The edited copy had been kept (and the other copies moved) before the
  // abort; all of it was put back.
  bool kept = false;
  // Without this check the test would also pass if the merge failed before touching anything. The
  // line about the kept copy proves that work had been done and then undone, and the missing
  // Updated line that it was not reported as finished.
  for (const std::string& line : log_.messages()) {
    EXPECT_EQ(line.find("Updated"), std::string::npos) << line;
    kept = kept || line.find("Kept edited copy") != std::string::npos;
  }
  EXPECT_TRUE(kept);
  // A kept edit would normally be announced, so zero here shows that the notification waits for
  // the commit.
  EXPECT_EQ(hooks_.notifications(), 0);
}

TEST_F(MetadataMergeTest, CopyThatCannotBeSetAsideFailsTheMerge) {
  seed({});
  const std::vector<std::string> before = snapshot();
  UpdatedMetadataMessage message = answer();
  // Other content means the old copy has to go. It is renamed aside first, so that it can be
  // brought back if the merge fails, and it is this rename that is made to fail.
  addElement(message, element([](Element& e) { e.mtime = 1; }));

  setSetAsideFailureForTesting(true);
  // The result is held until the switch is off again, so that no check runs while set-asides are
  // still made to fail.
  const bool changed = mergeUpdatedMetadata(store_, message);
  setSetAsideFailureForTesting(false);

  EXPECT_FALSE(changed);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(log_.errors().size(), 2u);  // the failed rename, then the merge
}

}  // namespace
