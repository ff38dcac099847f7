// Every content export is refused until a configure succeeds: before the
// first one, and after one that was refused. Each returns its failure
// result, logs one Error line, tells the sync engine nothing and creates
// nothing (a source file handed in stays where it is).
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "api/trellis.h"
#include "content/content_store.h"
#include "support/content_fixture.h"

using namespace content_test;

using namespace trellis::content;

namespace {

// The array is released whatever its count, so a failing case leaks nothing; count sits in this
// function's own copy of the struct and can still be read afterwards.
bool emptyArray(StringArray array) {
  releaseStringArray(array.count, array.items);
  return array.count == 0;
}

bool emptyArray(FileInfoArray array) {
  releaseFileInfoArray(array.count, array.items);
  return array.count == 0;
}

// One row of the table below. The name becomes part of a test name, so it has to be unique and
// made of letters, digits and underscores. A plain function pointer takes only lambdas without
// captures, which is why the source path comes in as an argument.
struct ContentExport {
  const char* name;
  // Calls the export (with `source`, a regular file, where it takes a path)
  // and tells whether it returned its failure result; true for the exports
  // without a result.
  bool (*refused)(const char* source);
};

// Kept at namespace scope so that the captureless lambdas below can use them.
const char* kIds[] = {"X"};
const char* kLabels[] = {"Tag/a"};

// Each row runs once per way of being unconfigured. For the rows that simply return true, the
// refusal shows only in the log, hook and directory checks of the test body.
const ContentExport kContentExports[] = {
    {"trellis_getOverallSize", [](const char*) { return trellis_getOverallSize() == 0; }},
    {"trellis_addFile",
     [](const char* source) {
       char* id = trellis_addFile(source, "a.txt", "");
       // Read before the release, which ends the life of the string.
       const bool empty = id[0] == '\0';
       releaseString(id);
       return empty;
     }},
    {"trellis_addFiles",
     [](const char* source) {
       const char* paths[] = {source};
       const char* names[] = {"a.txt"};
       const char* extensions[] = {""};
       return emptyArray(trellis_addFiles(1, paths, 1, names, 1, extensions));
     }},
    {"trellis_getContentFileInfo",
     [](const char*) {
       FileInfo info = trellis_getContentFileInfo("X");
       // The failure result still carries the id that was asked for; path, name and size are what
       // tell it from a found file. The fields are compared before releaseFileInfo frees them.
       const bool empty = std::string(info.id) == "X" && info.path[0] == '\0' &&
                          info.name[0] == '\0' && info.size == 0;
       releaseFileInfo(info);
       return empty;
     }},
    {"trellis_listAllContentFilesMatching",
     [](const char*) { return emptyArray(trellis_listAllContentFilesMatching("Tag/a", "", -1)); }},
    {"trellis_isContentFileMatching",
     [](const char*) { return !trellis_isContentFileMatching("X", "Tag/a", ""); }},
    {"trellis_getAllLabels", [](const char*) { return emptyArray(trellis_getAllLabels()); }},
    {"trellis_getLabels", [](const char*) { return emptyArray(trellis_getLabels("X")); }},
    {"trellis_getSelectedLabelsFor",
     [](const char*) { return emptyArray(trellis_getSelectedLabelsFor(1, kIds)); }},
    {"trellis_addLabel",
     [](const char*) {
       trellis_addLabel(1, kIds, "Tag/a");
       return true;
     }},
    {"trellis_removeLabel",
     [](const char*) {
       trellis_removeLabel(1, kIds, "Tag/a");
       return true;
     }},
    {"trellis_setLabels",
     [](const char*) {
       trellis_setLabels("X", 1, kLabels);
       return true;
     }},
    {"trellis_setFilesLabels",
     [](const char*) {
       // One label list for the one id in kIds. The items field is not const, hence the cast.
       const StringArray lists[] = {{1, const_cast<char**>(kLabels)}};
       trellis_setFilesLabels(1, kIds, 1, lists);
       return true;
     }},
    {"trellis_createLabel",
     [](const char*) {
       trellis_createLabel("Tag/a");
       return true;
     }},
    {"trellis_createLabels",
     [](const char*) {
       trellis_createLabels(1, kLabels);
       return true;
     }},
    {"trellis_deleteLabel",
     [](const char*) {
       trellis_deleteLabel("Tag/a");
       return true;
     }},
    {"trellis_moveLabel",
     [](const char*) {
       trellis_moveLabel("Tag/a", "Tag/b");
       return true;
     }},
    {"trellis_renameLabel",
     [](const char*) {
       trellis_renameLabel("Tag/a", "c");
       return true;
     }},
    {"trellis_renameFile",
     [](const char*) {
       trellis_renameFile("X", "b.txt", "");
       return true;
     }},
    {"trellis_redateFiles",
     [](const char*) {
       trellis_redateFiles(1, kIds, 1);
       return true;
     }},
    {"trellis_shrink", [](const char*) { return !trellis_shrink(); }},
    {"trellis_unshrink", [](const char*) { return !trellis_unshrink(); }},
    {"trellis_shrinkLabel", [](const char*) { return !trellis_shrinkLabel(""); }},
    {"trellis_forceUnload",
     [](const char*) {
       trellis_forceUnload(1, kIds);
       return true;
     }},
    {"trellis_checkIfExternallyModified",
     [](const char*) { return !trellis_checkIfExternallyModified(0, nullptr); }},
};

// How the store came to be unconfigured.
enum class Unconfigured {
  BeforeConfigure,  // this process never configured it (each case runs alone)
  AfterARefusedAccount,
  AfterAnUnusableRoot,  // a regular file where the root should be
};

// The parameter pairs one export with one way the store came to be unconfigured.
class RefusedUntilConfigured
    : public ::testing::TestWithParam<std::tuple<ContentExport, Unconfigured>> {};

TEST_P(RefusedUntilConfigured, ExportIsRefusedAndTouchesNothing) {
  const auto& [contentExport, how] = GetParam();
  ScratchDir root;
  const std::string source = writeFile(root / "incoming/a.txt", "a");
  const std::string fileRoot = writeFile(root / "file-root", "not a directory");
  const auto configure = [&](const std::string& storageRoot, const char* account) {
    trellis_configure(storageRoot.c_str(), account, (root / "tmp").c_str(), 0, nullptr, 0, nullptr,
                      0, nullptr, 0, 10000, 0);
  };
  // Both refusal cases first configure successfully, so they show that a refused configure also
  // ends a configuration that was working, not merely that it fails to start one.
  if (how != Unconfigured::BeforeConfigure) {
    configure(root / "storage", "acct");
    ASSERT_TRUE(ContentStore::instance().isConfigured());
    // This log lives only inside the block, so the Error line of the refused configure is not
    // counted among those of the export.
    CapturedLog refusal;
    if (how == Unconfigured::AfterARefusedAccount) configure(root / "storage", "..");
    if (how == Unconfigured::AfterAnUnusableRoot) configure(fileRoot, "acct");
    ASSERT_EQ(refusal.errors().size(), 1u);
  }
  ASSERT_FALSE(ContentStore::instance().isConfigured());
  // Taken after the configures, because what they create below root is not the export's doing.
  const std::vector<std::string> before = listTree(root.path());
  CapturedLog log;
  SyncHookCounter hooks;

  // EXPECT rather than ASSERT, so that a wrong result still lets the checks for side effects run.
  EXPECT_TRUE(contentExport.refused(source.c_str()));

  EXPECT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(hooks.notifications(), 0);
  EXPECT_EQ(hooks.requeries(), 0);
  EXPECT_EQ(hooks.meteredLimitCalls(), 0);
  // The listing starts at root, so it covers the incoming file, the storage root and the temporary
  // directory alike.
  EXPECT_EQ(listTree(root.path()), before);
  EXPECT_EQ(readFile(source), "a");
}

// GoogleTest finds these overloads through the namespace of the parameter types, so they have to
// stay beside them; without this one a failure would print the struct as raw bytes.
void PrintTo(const ContentExport& e, std::ostream* out) { *out << e.name; }
void PrintTo(Unconfigured how, std::ostream* out);

// Supplies both the printed parameter and the end of the test name, so each title must be
// distinct. There is no default case, which lets the compiler warn about an enumerator that was
// left out.
const char* title(Unconfigured how) {
  switch (how) {
    case Unconfigured::BeforeConfigure:
      return "BeforeConfigure";
    case Unconfigured::AfterARefusedAccount:
      return "AfterARefusedAccount";
    case Unconfigured::AfterAnUnusableRoot:
      return "AfterAnUnusableRoot";
  }
  return "";
}

void PrintTo(Unconfigured how, std::ostream* out) { *out << title(how); }

// Combine forms every pair: 25 exports times 3 states gives 75 tests.
INSTANTIATE_TEST_SUITE_P(ContentExports, RefusedUntilConfigured,
                         ::testing::Combine(::testing::ValuesIn(kContentExports),
                                            ::testing::Values(Unconfigured::BeforeConfigure,
                                                              Unconfigured::AfterARefusedAccount,
                                                              Unconfigured::AfterAnUnusableRoot)),
                         [](const auto& info) {
                           // Gives names such as trellis_addFile_BeforeConfigure, by which a
                           // single case can be filtered.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  title(std::get<1>(info.param));
                         });

}  // namespace
