// Test helper: rows written straight into a content database, as an earlier
// session, a peer's merge or a crash would have left them. Every value is
// bound as a parameter, so names with quotes or any other text go in as
// given.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "content/file_rows.h"
#include "content/label_rows.h"

namespace content_test {

// One files row and its label list (filelabels, in order).
struct SeedFile {
  std::string id;
  std::string path;  // relative to the database directory
  std::string name;
  std::string extension;
  int64_t size = 0;
  trellis::content::FileState state = trellis::content::FileState::Local;
  int64_t ftime = 0;
  int64_t mtime = 0;
  std::optional<int64_t> localmtime;  // NULL when empty
  int64_t globaltime = 0;
  int64_t localtime = 0;
  std::vector<std::string> labels = {};
};

// One labels row.
struct SeedLabel {
  std::string id;
  std::string label;
  trellis::content::LabelState state = trellis::content::LabelState::Active;
  int64_t globaltime = 0;
  int64_t localtime = 0;
};

namespace seeding {

// One connection for one seeding call; throws when a statement fails.
class Connection {
 public:
  explicit Connection(const std::string& databasePath) {
    if (sqlite3_open_v2(databasePath.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + databasePath);
    }
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `sql` once with the parameters bound in order (nullopt as NULL).
  template <typename... Values>
  void run(const char* sql, const Values&... values) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sql, statement);
    int index = 0;
    (bind(statement, ++index, values), ...);
    if (sqlite3_step(statement) != SQLITE_DONE) fail(sql, statement);
    sqlite3_finalize(statement);
  }

 private:
  static void bind(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  static void bind(sqlite3_stmt* statement, int index, int64_t value) {
    sqlite3_bind_int64(statement, index, value);
  }
  template <typename State>
  requires std::is_enum_v<State>
  static void bind(sqlite3_stmt* statement, int index, State value) {
    sqlite3_bind_int64(statement, index, static_cast<int64_t>(value));
  }
  static void bind(sqlite3_stmt* statement, int index, const std::optional<int64_t>& value) {
    if (value) {
      sqlite3_bind_int64(statement, index, *value);
    } else {
      sqlite3_bind_null(statement, index);
    }
  }
  [[noreturn]] void fail(const char* sql, sqlite3_stmt* statement) {
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    throw std::runtime_error(std::string(sql) + ": " + message);
  }

  sqlite3* db_ = nullptr;
};

}  // namespace seeding

inline void seedFile(const std::string& databasePath, const SeedFile& row) {
  seeding::Connection db(databasePath);
  db.run(
      "INSERT INTO files(id, path, name, extension, size, state, hash, ftime, mtime, localmtime, "
      "globaltime, localtime) VALUES(?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?)",
      row.id, row.path, row.name, row.extension, row.size, row.state, row.ftime, row.mtime,
      row.localmtime, row.globaltime, row.localtime);
  for (const std::string& label : row.labels) {
    db.run("INSERT INTO filelabels(id, label) VALUES(?, ?)", row.id, label);
  }
}

inline void seedLabel(const std::string& databasePath, const SeedLabel& row) {
  seeding::Connection db(databasePath);
  db.run("INSERT INTO labels(id, label, state, globaltime, localtime) VALUES(?, ?, ?, ?, ?)",
         row.id, row.label, row.state, row.globaltime, row.localtime);
}

}  // namespace content_test
