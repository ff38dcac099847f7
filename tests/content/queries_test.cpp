// File records, listings and search through the exports.
#include "content/queries.h"

#include <gtest/gtest.h>

#include "api/trellis.h"
#include "content/content_store.h"
#include "support/content_fixture.h"

using namespace content_test;

using namespace trellis::content;

namespace {

// Checks file records, label listings and text search, mostly through the exports. The fixture
// writes rows straight into the database with a chosen state and time, and creates a copy on disk
// for Local rows alone. Listings are reduced to id and remote flag, which is enough to compare
// order, limit and state. The last test calls matchesQuery directly, with no store involved.
struct Listed {
  std::string id;
  bool isRemote;
  bool operator==(const Listed& other) const {
    return id == other.id && isRemote == other.isRemote;
  }
};

// GoogleTest prints values through this operator, so a failed comparison shows ids instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Listed& listed) {
  return out << listed.id << (listed.isRemote ? " (remote)" : "");
}

class QueriesTest : public ConfiguredStoreTest {
 protected:
  void SetUp() override {
    ConfiguredStoreTest::SetUp();
    // The tables must exist before `file` inserts into them, since it bypasses the store.
    ASSERT_TRUE(ContentStore::instance().ensureDatabase());
  }
  // A row with its label, and a copy when the row is Local.
  void file(const std::string& id, int state, int64_t ftime, const std::string& name,
            const std::string& extension, const std::string& path, const std::string& label,
            const std::string& contents = "") {
    // The values are pasted into the SQL, so none may hold an apostrophe. The size is 3 whatever
    // the contents are, and just the given label is stored, without its ancestors.
    sqlExec(db(), "INSERT INTO files(id, path, name, extension, size, state, ftime) VALUES('" + id +
                      "', '" + path + "', '" + name + "', '" + extension + "', 3, " +
                      std::to_string(state) + ", " + std::to_string(ftime) +
                      "); INSERT INTO filelabels VALUES('" + id + "', '" + label + "')");
    if (state == 1) writeFile(dir() + "/" + path, contents);
  }
  std::vector<Listed> list(const char* label, const char* query, int32_t maxCount) {
    FileInfoArray array = trellis_listAllContentFilesMatching(label, query, maxCount);
    // Holds for an empty listing too, because the array is allocated even with a count of 0.
    EXPECT_NE(array.items, nullptr);
    std::vector<Listed> result;
    for (int32_t i = 0; i < array.count; ++i)
      result.push_back({array.items[i].id, array.items[i].isRemote});
    // Frees the texts inside the records. The ids are already copied into `result` by then.
    releaseFileInfoArray(array.count, array.items);
    return result;
  }

  ScratchDir root;
};

TEST_F(QueriesTest, ListingsAreNewestFirstAndStopAtMaxCount) {
  for (int i = 1; i <= 5; ++i) {
    // The time grows with the number, so F5 is the newest and must come first.
    file("F" + std::to_string(i), 1, i * 1000, "f.doc", "doc", "Inbox/f" + std::to_string(i),
         "Tag/t");
  }
  file("OTHER", 1, 9000, "o.doc", "doc", "Inbox/o", "Tag/other");
  EXPECT_EQ(list("Tag/t", "", 3),
            (std::vector<Listed>{{"F5", false}, {"F4", false}, {"F3", false}}));
  // A limit of 0 still yields one file, the same as a limit of 1. A negative limit means no limit.
  EXPECT_EQ(list("Tag/t", "", 0), (std::vector<Listed>{{"F5", false}}));
  EXPECT_EQ(list("Tag/t", "", 1), (std::vector<Listed>{{"F5", false}}));
  EXPECT_EQ(list("Tag/t", "", -1).size(), 5u);
  EXPECT_EQ(list("Tag/t", "", 10).size(), 5u);
  EXPECT_TRUE(list("Tag", "", -1).empty());  // labels match exactly
  EXPECT_TRUE(list("Tag/none", "", -1).empty());
}

TEST_F(QueriesTest, StatesInListingsAndRecords) {
  file("LOCAL", 1, 4000, "a.txt", "txt", "Inbox/a.txt", "Tag/t");
  file("PENDING", 2, 3000, "b.txt", "txt", "Inbox/b.txt", "Tag/t");
  file("UNLOADED", 3, 2000, "c.txt", "txt", "Inbox/c.txt", "Tag/t");
  file("EXPIRED", 0, 1000, "d.txt", "txt", "", "Tag/t");
  // States 2 and 3 are listed as remote, and the row with state 0 is left out.
  EXPECT_EQ(list("Tag/t", "", -1),
            (std::vector<Listed>{{"LOCAL", false}, {"PENDING", true}, {"UNLOADED", true}}));

  // A row missing from listings can still be fetched by its id.
  FileInfo expired = trellis_getContentFileInfo("EXPIRED");
  EXPECT_STREQ(expired.path, "");  // no copy: nothing a host could open or delete
  EXPECT_STREQ(expired.name, "d.txt");
  EXPECT_FALSE(expired.isRemote);
  releaseFileInfo(expired);

  FileInfo pending = trellis_getContentFileInfo("PENDING");
  // The row stores a path relative to the account directory; the record carries the full one.
  EXPECT_EQ(std::string(pending.path), dir() + "/Inbox/b.txt");
  EXPECT_TRUE(pending.isRemote);
  EXPECT_EQ(pending.size, 3);
  EXPECT_EQ(pending.ftime, 3000);
  releaseFileInfo(pending);

  // An unknown id is no error: the record repeats the id, its other texts are empty rather than
  // null, and it must be released like any other.
  FileInfo unknown = trellis_getContentFileInfo("NOBODY");
  EXPECT_STREQ(unknown.id, "NOBODY");
  EXPECT_STREQ(unknown.path, "");
  EXPECT_STREQ(unknown.name, "");
  EXPECT_STREQ(unknown.extension, "");
  EXPECT_FALSE(unknown.isRemote);
  EXPECT_EQ(unknown.size, 0);
  EXPECT_EQ(unknown.ftime, 0);
  releaseFileInfo(unknown);
}

TEST_F(QueriesTest, SearchByNameExtensionAndText) {
  // The text xyz is in this copy, but the extension is doc, so the search for xyz below must not
  // find it.
  file("NAME", 1, 6000, "My ABC notes.doc", "doc", "Inbox/n.doc", "Tag/t", "xyz inside");
  file("TEXT", 1, 5000, "plain.TxT", "TxT", "Inbox/p.txt", "Tag/t", "first\r\nthe XyZ line\n");
  file("BARE", 1, 4000, "", "TXT", "Inbox/u.txt", "Tag/t", "nothing");
  // The line break splits the word, so xyz is not found here either.
  file("OTHER", 1, 3000, "other.txt", "txt", "Inbox/o.txt", "Tag/t", "x\nyz");
  // A Pending row whose stale path now holds another file's copy: its own
  // content is not here, so that copy must not be searched for it.
  file("STALE", 2, 2000, "stale.txt", "txt", "Inbox/p.txt", "Tag/t");
  EXPECT_EQ(list("Tag/t", "abc", -1), (std::vector<Listed>{{"NAME", false}}));
  EXPECT_EQ(list("Tag/t", "xyz", -1), (std::vector<Listed>{{"TEXT", false}}));
  // The four are plain.TxT, other.txt and stale.txt by name, and BARE by its extension, as it has
  // no name.
  EXPECT_EQ(list("Tag/t", "tx", -1).size(), 4u);  // names, or the bare extension, holding it
  EXPECT_EQ(list("Tag/t", "nothing", -1), (std::vector<Listed>{{"BARE", false}}));
  EXPECT_EQ(list("Tag/t", "STALE", -1), (std::vector<Listed>{{"STALE", true}}));
  EXPECT_TRUE(list("Tag/t", "missing", -1).empty());

  EXPECT_TRUE(trellis_isContentFileMatching("TEXT", "Tag/t", "xyz"));
  // Inbox/p.txt does hold xyz, but for the row TEXT. An empty query asks nothing of the contents,
  // so STALE matches there.
  EXPECT_FALSE(trellis_isContentFileMatching("STALE", "Tag/t", "xyz"));
  EXPECT_TRUE(trellis_isContentFileMatching("STALE", "Tag/t", ""));
}

TEST_F(QueriesTest, MatchingNeedsTheExactLabel) {
  file("F", 1, 1000, "report.doc", "doc", "Inbox/r.doc", "Folder/A/B");
  EXPECT_TRUE(trellis_isContentFileMatching("F", "Folder/A/B", "rep"));
  EXPECT_FALSE(trellis_isContentFileMatching("F", "Folder/A/B", "zzz"));
  EXPECT_FALSE(trellis_isContentFileMatching("F", "Folder/A", "rep"));  // an ancestor not stored
  // Once the ancestor is stored as a row of its own, the same question is answered with yes.
  sqlExec(db(), "INSERT INTO filelabels VALUES('F', 'Folder/A')");
  EXPECT_TRUE(trellis_isContentFileMatching("F", "Folder/A", "rep"));
  EXPECT_FALSE(trellis_isContentFileMatching("NOBODY", "Folder/A", ""));
}

TEST(MatchesQuery, Rules) {
  // The arguments are name, extension, path and query. An empty query matches even when all the
  // others are empty.
  EXPECT_TRUE(matchesQuery("", "", "", ""));
  EXPECT_TRUE(matchesQuery("My ABC notes.doc", "doc", "", "abc"));
  EXPECT_FALSE(matchesQuery("My ABC notes.doc", "doc", "", "xyz"));
  EXPECT_TRUE(matchesQuery("", "TXT", "", "tx"));
  EXPECT_FALSE(matchesQuery("name", "jpg", "", "jp"));  // a named file is matched by name
  // A text file that cannot be opened counts as not matching and raises no error.
  EXPECT_FALSE(matchesQuery("a.txt", "txt", "/nonexistent/file", "zzz"));
  // Bytes beyond ASCII are compared as they are, so a multi-byte character is found by the same
  // bytes.
  EXPECT_TRUE(matchesQuery("\xC3\xA4.doc", "doc", "", "\xC3\xA4"));
}

}  // namespace
