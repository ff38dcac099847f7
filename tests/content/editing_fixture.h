// A configured store for the editing operations (labels, renames, redates):
// a scratch root, the counting sync hooks, a fixed wall clock, captured log
// lines, and file rows written directly, as a merge or an earlier session
// would have left them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/trellis.h"
#include "content/content_store.h"
#include "support/content_fixture.h"
#include "support/row_seeder.h"

namespace content_test {

constexpr uint32_t kEditNow = 1700000000;
constexpr int64_t kEditNowMs = int64_t{kEditNow} * 1000;

class EditingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trellis_configure(root.path().c_str(), "acct", (root / "tmp").c_str(), 0, nullptr, 0, nullptr,
                      0, nullptr, 0, 0, 0);
    ASSERT_TRUE(trellis::content::ContentStore::instance().ensureDatabase());
    hooks.reset();
  }

  std::string db() const { return trellis::content::ContentStore::instance().databasePath(); }
  std::string dir() const { return trellis::content::ContentStore::instance().dbDir(); }
  std::string at(const std::string& relative) const { return dir() + "/" + relative; }

  struct FileRow {
    std::string id;
    std::string path;  // relative; a Local file's copy is written there
    std::string name;
    int32_t state = 1;
    std::vector<std::string> labels = {};
    int64_t globaltime = 1000;
  };

  // Size 4, ftime 10, mtime and localmtime 0, localtime 5; the extension is
  // the name's.
  void insertFile(const FileRow& file) {
    const auto state = static_cast<trellis::content::FileState>(file.state);
    seedFile(db(), {.id = file.id,
                    .path = file.path,
                    .name = file.name,
                    .extension = file.name.substr(file.name.rfind('.') + 1),
                    .size = 4,
                    .state = state,
                    .ftime = 10,
                    .mtime = 0,
                    .localmtime = 0,
                    .globaltime = file.globaltime,
                    .localtime = 5,
                    .labels = file.labels});
    if (state == trellis::content::FileState::Local && !file.path.empty()) {
      writeFile(at(file.path), "copy of " + file.id);
    }
  }

  // Localtime 5.
  void insertLabelRow(const std::string& id, const std::string& label, int32_t state,
                      int64_t globaltime) {
    seedLabel(db(), {.id = id,
                     .label = label,
                     .state = static_cast<trellis::content::LabelState>(state),
                     .globaltime = globaltime,
                     .localtime = 5});
  }

  // One column of one file row.
  std::string column(const std::string& id, const std::string& name) {
    const Rows rows = sqlRows(db(), "SELECT " + name + " FROM files WHERE id = '" + id + "'");
    return rows.empty() ? "<no row>" : rows[0][0];
  }
  std::vector<std::string> labelsOf(const std::string& id) {
    std::vector<std::string> labels;
    for (const auto& row :
         sqlRows(db(), "SELECT label FROM filelabels WHERE id = '" + id + "' ORDER BY rowid")) {
      labels.push_back(row[0]);
    }
    return labels;
  }
  // Every label row as {id, label, state, globaltime, localtime}, by id.
  Rows labelRows() {
    return sqlRows(db(), "SELECT id, label, state, globaltime, localtime FROM labels ORDER BY id");
  }
  // Makes the next UPDATE of table `files` that matches `when` fail.
  void failFileUpdateWhen(const std::string& when) {
    sqlExec(db(), "CREATE TRIGGER test_failure BEFORE UPDATE ON files WHEN " + when +
                      " BEGIN SELECT RAISE(ABORT, 'test abort'); END");
  }

  static std::string text(int64_t value) { return std::to_string(value); }

  ScratchDir root;
  FixedClock clock{kEditNow};
  SyncHookCounter hooks;
  CapturedLog log;
};

}  // namespace content_test
