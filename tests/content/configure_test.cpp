// Configuration: the account directory, the takeover of "default", refused
// accounts, and what trellis_configure hands to the sync engine.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "api/trellis.h"
#include "content/content_store.h"
#include "support/content_fixture.h"

using namespace content_test;

using namespace trellis::content;

namespace {

void configure(const std::string& root, const char* account, const std::string& temp,
               int64_t metered = 10000) {
  trellis_configure(root.c_str(), account, temp.c_str(), 0, nullptr, 0, nullptr, 0, nullptr, 0,
                    metered, 0);
}

TEST(Configure, EmptyAccountUsesDefaultAndCreatesIt) {
  ScratchDir root;
  configure(root.path(), "", root / "tmp");
  EXPECT_EQ(ContentStore::instance().dbDir(), root / "default");
  EXPECT_TRUE(std::filesystem::is_directory(root / "default"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "tmp"));
  EXPECT_STREQ(sqlite3_temp_directory, (root / "tmp").c_str());
  EXPECT_FALSE(exists(root / "default/.trellis"));  // no database until the first content call
}

TEST(Configure, FirstAccountTakesOverDefaultOnce) {
  ScratchDir root;
  writeFile(root / "default/Inbox/a.txt", "a");
  configure(root.path(), "acct", root / "tmp");
  EXPECT_EQ(readFile(root / "acct/Inbox/a.txt"), "a");
  EXPECT_FALSE(exists(root / "default"));

  writeFile(root / "default/Inbox/b.txt", "b");
  configure(root.path(), "acct", root / "tmp");
  EXPECT_TRUE(exists(root / "default/Inbox/b.txt"));
  EXPECT_FALSE(exists(root / "acct/Inbox/b.txt"));
}

TEST(Configure, NothingMovesWhenBothExist) {
  ScratchDir root;
  writeFile(root / "default/Inbox/a.txt", "a");
  writeFile(root / "acct/Inbox/b.txt", "b");
  configure(root.path(), "acct", root / "tmp");
  EXPECT_EQ(listTree(root.path()),
            (std::vector<std::string>{"acct", "acct/Inbox", "acct/Inbox/b.txt", "default",
                                      "default/Inbox", "default/Inbox/a.txt", "tmp"}));
}

TEST(Configure, AccountThatIsNotOneDirectoryIsRefused) {
  ScratchDir root;
  configure(root.path(), "good", root / "tmp");
  ASSERT_TRUE(ContentStore::instance().isConfigured());
  for (const char* account : {"a/b", "..", ".", "a\\b", "../x"}) {
    SCOPED_TRACE(account);
    CapturedLog log;
    SyncHookCounter hooks;
    configure(root.path(), account, root / "tmp2");
    EXPECT_EQ(log.errors().size(), 1u);
    EXPECT_FALSE(ContentStore::instance().isConfigured());
    EXPECT_EQ(hooks.meteredLimitCalls(), 0);
    // Content calls are refused until a valid configure.
    EXPECT_EQ(trellis_getOverallSize(), 0);
    EXPECT_FALSE(exists(root / "good/.trellis"));
  }
  EXPECT_EQ(listTree(root.path()), (std::vector<std::string>{"good", "tmp"}));
  configure(root.path(), "good", root / "tmp");
  EXPECT_TRUE(ContentStore::instance().isConfigured());
}

// A root that is a regular file, or a file where the account directory
// belongs, leaves no place for the account (as root, a read-only directory
// would not fail): the host hears why, and the store stays unconfigured as
// for a refused account.
TEST(Configure, AccountDirectoryThatCannotBeCreatedIsRefused) {
  ScratchDir scratch;
  const std::string fileRoot = writeFile(scratch / "file-root", "not a directory");
  writeFile(scratch / "root/acct", "not a directory either");
  for (const std::string& root : {fileRoot, scratch / "root"}) {
    SCOPED_TRACE(root);
    configure(scratch.path(), "good", scratch / "tmp");
    ASSERT_TRUE(ContentStore::instance().isConfigured());
    CapturedLog log;
    SyncHookCounter hooks;
    configure(root, "acct", scratch / "tmp", 555);
    const std::vector<std::string> errors = log.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(root + "/acct"), std::string::npos) << errors[0];
    EXPECT_FALSE(ContentStore::instance().isConfigured());
    EXPECT_EQ(hooks.meteredLimitCalls(), 0);
    EXPECT_EQ(trellis_getOverallSize(), 0);
    EXPECT_FALSE(exists(scratch / "good/.trellis"));
  }
  EXPECT_EQ(readFile(fileRoot), "not a directory");
  EXPECT_EQ(readFile(scratch / "root/acct"), "not a directory either");
}

TEST(Configure, EveryCallReplacesTheListsAndHandsOnTheMeteredLimit) {
  ScratchDir root;
  SyncHookCounter hooks;
  const char* ageLabels[] = {"Tag/a", "Tag/b"};
  const int64_t ages[] = {60, 120};
  const char* sizeLabels[] = {"Tag/s"};
  trellis_configure(root.path().c_str(), "acct", (root / "tmp").c_str(), 2, ageLabels, 2, ages, 1,
                    sizeLabels, 5000, 77, 900);
  ContentStore& store = ContentStore::instance();
  EXPECT_EQ(store.ageShrinkLabels(), (std::vector<std::string>{"Tag/a", "Tag/b"}));
  EXPECT_EQ(store.ageShrinkSeconds(), (std::vector<int64_t>{60, 120}));
  EXPECT_EQ(store.sizeShrinkLabels(), (std::vector<std::string>{"Tag/s"}));
  EXPECT_EQ(store.maxOverallSize(), 5000);
  EXPECT_EQ(store.autoDownloadSizeLimit(), 900);
  EXPECT_EQ(hooks.meteredLimitCalls(), 1);
  EXPECT_EQ(hooks.lastMeteredLimit(), 77);

  // Fewer labels, and a count of 0 with a pointer that must not be read.
  trellis_configure(root.path().c_str(), "acct", (root / "tmp").c_str(), 1, ageLabels, 0, ages, -1,
                    sizeLabels, 1, 77, 2);
  EXPECT_EQ(store.ageShrinkLabels(), (std::vector<std::string>{"Tag/a"}));
  EXPECT_TRUE(store.ageShrinkSeconds().empty());
  EXPECT_TRUE(store.sizeShrinkLabels().empty());
  EXPECT_EQ(hooks.meteredLimitCalls(), 2);  // also when the limit stayed the same
  EXPECT_EQ(hooks.notifications(), 0);
}

}  // namespace
