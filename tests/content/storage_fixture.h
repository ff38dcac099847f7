// A configured store with rows written straight into its database, for the
// tests of shrinking and of external-change detection: each row can get a
// copy on disk whose modification time is set exactly (utimensat).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/trellis.h"
#include "content/content_store.h"
#include "content/set_aside.h"
#include "support/content_fixture.h"
#include "support/row_seeder.h"

namespace storage_test {

using namespace content_test;

// The wall clock during the tests: 2023-11-14.
constexpr uint32_t kNowSeconds = 1'700'000'000;
constexpr int64_t kNowMs = int64_t{kNowSeconds} * 1000;
constexpr int64_t kDayMs = 86'400'000;

// One files row to write: Row("A", "Inbox/a", 10).labelled({"Tag/x"}).withCopy().
struct Row {
  Row(std::string id, std::string path, int64_t size = 0)
      : id(std::move(id)), path(std::move(path)), size(size) {}
  Row& inState(trellis::content::FileState value) {
    state = value;
    return *this;
  }
  Row& dated(int64_t value) {
    ftime = value;
    return *this;
  }
  Row& stamped(int64_t value) {
    globaltime = value;
    return *this;
  }
  Row& labelled(std::vector<std::string> value) {
    labels = std::move(value);
    return *this;
  }
  // A copy of `size` bytes at the path, modified at kCopyMtimeSeconds.
  Row& withCopy() {
    copy = true;
    return *this;
  }

  std::string id;
  std::string path;  // relative to the database directory; "" for none
  int64_t size;
  trellis::content::FileState state = trellis::content::FileState::Local;
  int64_t ftime = 0;
  int64_t globaltime = kNowMs - kDayMs;
  std::vector<std::string> labels;
  bool copy = false;
};

// The modification time of the copies the fixture writes.
constexpr int64_t kCopyMtimeSeconds = 1'600'000'000;

inline void setMtime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class StorageTest : public ::testing::Test {
 protected:
  ~StorageTest() override { trellis::content::setSetAsideFailureForTesting(false); }

  // Configures the process-wide store under a fresh root and creates the
  // database.
  void configure(std::vector<const char*> ageLabels, std::vector<int64_t> ages,
                 std::vector<const char*> sizeLabels, int64_t maxOverallSize,
                 int64_t autoDownloadSizeLimit = 0) {
    trellis_configure(root.path().c_str(), "acct", (root / "tmp").c_str(),
                      static_cast<int32_t>(ageLabels.size()), ageLabels.data(),
                      static_cast<int32_t>(ages.size()), ages.data(),
                      static_cast<int32_t>(sizeLabels.size()), sizeLabels.data(), maxOverallSize,
                      kMeteredLimit, autoDownloadSizeLimit);
    ASSERT_TRUE(store().isConfigured());
    ASSERT_TRUE(store().ensureDatabase());
    hooks.reset();
  }
  void configure() { configure({}, {}, {}, int64_t{1} << 40); }

  static trellis::content::ContentStore& store() {
    return trellis::content::ContentStore::instance();
  }
  std::string db() const { return store().databasePath(); }
  std::string dir() const { return store().dbDir(); }
  std::string abs(const std::string& relative) const { return dir() + "/" + relative; }

  // Writes the row (and its labels and copy); the overall size is left to
  // setOverall.
  void add(const Row& row) {
    seedFile(db(), {.id = row.id,
                    .path = row.path,
                    .name = row.id,
                    .extension = "bin",
                    .size = row.size,
                    .state = row.state,
                    .ftime = row.ftime,
                    .mtime = kCopyMtimeSeconds * 1000,
                    .localmtime = row.copy ? kCopyMtimeSeconds * 1000 : 0,
                    .globaltime = row.globaltime,
                    .localtime = row.globaltime,
                    .labels = row.labels});
    if (row.copy) writeCopy(row.path, std::string(static_cast<size_t>(row.size), 'x'));
  }
  void writeCopy(const std::string& relative, const std::string& contents,
                 int64_t mtimeSeconds = kCopyMtimeSeconds) {
    writeFile(abs(relative), contents);
    setMtime(abs(relative), mtimeSeconds);
  }
  void setOverall(int64_t size) {
    sqlExec(db(), "DELETE FROM overallsize");
    sqlExec(db(), "INSERT INTO overallsize(size) VALUES(" + std::to_string(size) + ")");
  }
  int64_t overall() const { return trellis_getOverallSize(); }

  // Adds files of the given names and sizes through trellis_addFile, then
  // gives them all `label`; returns their ids in order.
  std::vector<std::string> addLabelled(const char* label,
                                       const std::vector<std::pair<std::string, size_t>>& files) {
    std::vector<std::string> ids;
    for (const auto& [name, size] : files) {
      const std::string source = writeFile(root / ("incoming/" + name), std::string(size, 'x'));
      char* id = trellis_addFile(source.c_str(), name.c_str(), "");
      ids.emplace_back(id);
      releaseString(id);
    }
    std::vector<const char*> texts;
    for (const std::string& id : ids) texts.push_back(id.c_str());
    trellis_addLabel(static_cast<int32_t>(texts.size()), texts.data(), label);
    return ids;
  }

  std::string column(const std::string& id, const std::string& name) const {
    const Rows rows = sqlRows(db(), "SELECT " + name + " FROM files WHERE id = '" + id + "'");
    return rows.empty() ? "(no row)" : rows[0][0];
  }
  int state(const std::string& id) const { return std::stoi(column(id, "state")); }

  // Names in the database directory left by a set-aside copy.
  std::vector<std::string> setAsideLeftovers() const {
    std::vector<std::string> names;
    for (const std::string& entry : listTree(dir())) {
      if (trellis::content::isSetAsideName(entry)) names.push_back(entry);
    }
    return names;
  }

  static constexpr int64_t kMeteredLimit = 10000;

  ScratchDir root;
  FixedClock clock{kNowSeconds};
  SyncHookCounter hooks;
  CapturedLog log;
};

constexpr int kExpired = static_cast<int>(trellis::content::FileState::Expired);
constexpr int kLocal = static_cast<int>(trellis::content::FileState::Local);
constexpr int kPending = static_cast<int>(trellis::content::FileState::Pending);
constexpr int kUnloaded = static_cast<int>(trellis::content::FileState::Unloaded);

}  // namespace storage_test
