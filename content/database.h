// RAII wrappers around one SQLite connection and its prepared statements (the
// writing transaction is in write_transaction.h).
//
// Every content-store operation opens its own Database, uses it on the calling
// thread only and lets it go before it returns, except the sync engine's
// connection, which the store keeps between operations of one thread
// (ContentStore::KeptConnection); nothing here is shared between threads. Failures of SQLite calls
// throw DatabaseError (carrying the statement and SQLite's message); the operation that catches it
// logs one Error line and returns its failure result, while the destructors undo whatever the
// failed operation had begun.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace trellis::content {

// A failed SQLite call (open, prepare, bind, step, BEGIN, COMMIT) or a file
// change that the operation cannot do without.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long a connection waits for another connection's lock before a
// statement fails with "database is locked".
constexpr int kBusyTimeoutMs = 5000;

// Test seams. setBusyTimeoutForTesting replaces kBusyTimeoutMs for
// connections opened afterwards (a negative value restores it).
// setBusyObserverForTesting installs a function that runs each time a
// connection finds the database locked, before it waits and retries (null
// removes it); it runs on the waiting thread and may release the lock through
// another connection.
void setBusyTimeoutForTesting(int milliseconds);
using BusyObserver = void (*)(void* context, int attempt);
void setBusyObserverForTesting(BusyObserver observer, void* context);

class Statement;

// How many connections Database::open has opened in this process (tests and
// benchmarks count them).
int64_t databaseConnectionsOpened();

// One connection. Opening creates the file when it is missing (the schema is
// the caller's business, see ContentStore::openDatabase). Prepared statements
// are cached per connection and reused by later Statement objects with the
// same text, so a call that repeats a statement prepares it once.
class Database {
 public:
  // Throws DatabaseError when the file cannot be opened or created.
  static Database open(const std::string& path);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one statement without results; throws DatabaseError on failure.
  void exec(const char* sql);
  // As exec, but reports failure by the result (used while unwinding).
  bool tryExec(const char* sql);

  sqlite3* handle() const { return db_; }
  std::string errorMessage() const;
  bool inTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
  // Resets every statement of the connection that is still stepping, so it
  // holds no read lock; a connection kept between operations does this after
  // each.
  void resetStatements();

 private:
  friend class Statement;

  // How many connections Database::open has opened in this process (tests and
  // benchmarks count them).
  int64_t databaseConnectionsOpened();
  struct CachedStatement {
    sqlite3_stmt* statement = nullptr;
    bool inUse = false;
  };

  explicit Database(sqlite3* db) : db_(db) {}
  void close();

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, CachedStatement> cache_;
};

// One prepared statement on a Database, which must outlive it. Texts are
// bound with their full length and copied by SQLite, so the caller's strings
// may be temporaries. Parameters and columns are numbered as in SQLite
// (parameters from 1, columns from 0).
class Statement {
 public:
  // Throws DatabaseError when the statement cannot be prepared.
  Statement(Database& db, const char* sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int32_t value) { return bind(index, static_cast<int64_t>(value)); }

  // True when a row is ready, false when the statement has finished; throws
  // DatabaseError on failure. Stepping after the end starts it over.
  bool step();
  // Steps a statement that yields no rows (or whose rows are not wanted).
  void run();
  // Runs a statement that yields no rows; false, with the statement rewound,
  // when it fails with the extended result code `expected` (such as
  // SQLITE_CONSTRAINT_PRIMARYKEY). Any other failure throws DatabaseError.
  bool runUnless(int expected);
  // Clears bindings and rewinds, so the statement can be bound and run again.
  void reset();

  int64_t columnInt64(int column) const;
  std::string columnText(int column) const;
  bool columnIsNull(int column) const;

  const char* sql() const { return sql_; }

 private:
  [[noreturn]] void fail(const char* what) const;

  Database& db_;
  const char* sql_;
  sqlite3_stmt* statement_ = nullptr;
  Database::CachedStatement* cached_ = nullptr;  // null when not from the cache
};

// Runs one statement that yields at most one row and returns its first
// column; `fallback` when there is no row. Throws DatabaseError on failure, so
// "no row" and "the statement failed" stay apart.
int64_t queryInt64(Database& db, const char* sql, const std::string& parameter,
                   int64_t fallback = 0);
std::string queryText(Database& db, const char* sql, const std::string& parameter,
                      const std::string& fallback = std::string());

}  // namespace trellis::content
