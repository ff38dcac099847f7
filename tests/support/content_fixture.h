// Test helpers for the content store: a scratch root, counting sync hooks, a
// fixed wall clock, captured log lines and direct reads of a database.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/trellis.h"
#include "content/sync_hooks.h"
#include "foundation/log.h"
#include "support/log_capture.h"
#include "support/platform_override.h"
#include "support/temp_dir.h"

namespace content_test {

// A fresh directory, removed with everything below it at the end.
using ScratchDir = TempDir;

inline std::string writeFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

inline std::string readFile(const std::string& path) { return readWholeFile(path); }

inline bool exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// Every entry below `root` (files and directories), relative, sorted.
inline std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> entries;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    entries.push_back(std::filesystem::relative(it->path(), root).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Counts the content store's calls into the sync engine while alive.
class SyncHookCounter final : public SyncHooks {
 public:
  SyncHookCounter() { setSyncHooksForTesting(this); }
  ~SyncHookCounter() { setSyncHooksForTesting(nullptr); }
  SyncHookCounter(const SyncHookCounter&) = delete;
  SyncHookCounter& operator=(const SyncHookCounter&) = delete;

  int notifications() const { return notified_; }
  int requeries() const { return requeried_; }
  int meteredLimitCalls() const { return meteredCalls_; }
  int64_t lastMeteredLimit() const { return lastLimit_; }
  void reset() {
    notified_ = 0;
    requeried_ = 0;
    meteredCalls_ = 0;
  }

  void notifyContentChanged() override { ++notified_; }
  void requeryConnections() override { ++requeried_; }
  void setMeteredSizeLimit(int64_t limit) override {
    ++meteredCalls_;
    lastLimit_ = limit;
  }

 private:
  std::atomic<int> notified_{0};
  std::atomic<int> requeried_{0};
  std::atomic<int> meteredCalls_{0};
  std::atomic<int64_t> lastLimit_{0};
};

// Holds the wall clock at a chosen second while alive.
class FixedClock final : public PlatformOverride {
 public:
  explicit FixedClock(uint32_t seconds) : now_(seconds) { install(); }
  ~FixedClock() { restore(); }

  void set(uint32_t seconds) { now_ = seconds; }
  void advance(uint32_t seconds) { now_ += seconds; }
  int64_t millis() const { return int64_t{now_.load()} * 1000; }

  uint32_t unixTime() override { return now_.load(); }

 private:
  std::atomic<uint32_t> now_;
};

// Collects log lines while alive; errors() and messages() give the texts.
class CapturedLog : public LogCapture {
 public:
  std::vector<std::string> errors() const { return texts(TRELLIS_LOG_ERROR); }
  std::vector<std::string> messages() const { return texts(TRELLIS_LOG_VERBOSE); }
};

using Rows = std::vector<std::vector<std::string>>;

// Runs one statement on its own connection and returns every row as texts
// ("NULL" for a null). Throws when the statement fails.
inline Rows sqlRows(const std::string& databasePath, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + databasePath);
  }
  sqlite3_stmt* statement = nullptr;
  Rows rows;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(sql + ": " + message);
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      row.push_back(text != nullptr ? text : "NULL");
    }
    rows.push_back(std::move(row));
  }
  const std::string message = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + message);
  return rows;
}

// Runs one or more statements separated by ";". Throws when one fails.
inline void sqlExec(const std::string& databasePath, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + databasePath);
  }
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + text);
}

// A store configured on a fresh root, account "acct", with no age, size or
// quota rules and an auto-download limit of 10000 bytes. The sync hooks are
// counted from the end of set-up, and log lines are captured.
class ConfiguredStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trellis_configure(root.path().c_str(), "acct", (root / "tmp").c_str(), 0, nullptr, 0, nullptr,
                      0, nullptr, 0, 10000, 0);
    hooks.reset();
  }
  std::string dir() const { return root / "acct"; }
  std::string db() const { return dir() + "/.trellis"; }

  ScratchDir root;
  SyncHookCounter hooks;
  CapturedLog log;
};

}  // namespace content_test
