/*
 * Opens SQLite connections and runs prepared statements on them, raising failed prepares, binds
 * and steps as DatabaseError. A Database owns its handle and a cache of prepared statements keyed
 * by SQL text. A Statement borrows the free entry for its text, or prepares a private one when
 * that entry is in use, and its destructor hands the entry back or finalizes the private one, so
 * it must be gone before its Database closes. Process-wide atomics hold the test settings, which
 * open consults to choose the lock wait of each new connection.
 */
#include "content/database.h"

#include <atomic>
#include <utility>

#include "foundation/strings.h"

using trellis::foundation::formatString;

namespace trellis::content {

namespace {

// Negative means no override; 0 is a real value and makes a locked statement fail without waiting.
std::atomic<int> busyTimeoutOverride{-1};
std::atomic<int64_t> connectionsOpened{0};
std::atomic<BusyObserver> busyObserver{nullptr};
std::atomic<void*> busyObserverContext{nullptr};

int busyTimeoutMs() {
  const int override = busyTimeoutOverride.load(std::memory_order_acquire);
  return override >= 0 ? override : kBusyTimeoutMs;
}

// Used instead of sqlite3_busy_timeout while a test observer is installed:
// tell the observer, then wait one millisecond per attempt up to the time-out.
int observedBusyHandler(void* timeout, int attempt) {
  if (BusyObserver observer = busyObserver.load(std::memory_order_acquire)) {
    observer(busyObserverContext.load(std::memory_order_acquire), attempt);
  }
  // SQLite counts attempts from 0, so a time-out of 3 sleeps on attempts 0, 1 and 2; at 3 the zero
  // result ends the retries and the statement fails as busy.
  if (attempt >= *static_cast<int*>(timeout)) return 0;
  sqlite3_sleep(1);
  return 1;
}

}  // namespace

int64_t databaseConnectionsOpened() { return connectionsOpened.load(); }

void setBusyTimeoutForTesting(int milliseconds) {
  busyTimeoutOverride.store(milliseconds, std::memory_order_release);
}

void setBusyObserverForTesting(BusyObserver observer, void* context) {
  // Stored before the observer, so a handler that sees the new observer also sees its context.
  busyObserverContext.store(context, std::memory_order_release);
  busyObserver.store(observer, std::memory_order_release);
}

// --- Database

Database Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; the message belongs to it, so it
    // is copied before the close.
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DatabaseError(formatString("cannot open %s: %s", path.c_str(), message.c_str()));
  }
  ++connectionsOpened;
  if (busyObserver.load(std::memory_order_acquire) != nullptr) {
    // The handler reads the time-out through its context pointer; one static
    // value per process is enough for tests.
    static int observedTimeout;
    observedTimeout = busyTimeoutMs();
    sqlite3_busy_handler(db, observedBusyHandler, &observedTimeout);
  } else {
    sqlite3_busy_timeout(db, busyTimeoutMs());
  }
  return Database(db);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  // Finalized before the handle closes, since sqlite3_close_v2 keeps a connection alive while
  // statements remain on it.
  for (auto& entry : cache_) sqlite3_finalize(entry.second.statement);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : errorMessage();
    sqlite3_free(message);
    throw DatabaseError(formatString("%s: %s", sql, text.c_str()));
  }
}

bool Database::tryExec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void Database::resetStatements() {
  // Walks SQLite's own list, so private statements outside the cache are reset too.
  for (sqlite3_stmt* statement = sqlite3_next_stmt(db_, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(db_, statement)) {
    if (sqlite3_stmt_busy(statement) != 0) sqlite3_reset(statement);
  }
}

std::string Database::errorMessage() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "no connection";
}

// --- Statement

Statement::Statement(Database& db, const char* sql) : db_(db), sql_(sql) {
  auto found = db.cache_.find(sql);
  // Two live Statements with the same text must not share one cursor: the second fails this test,
  // prepares its own and leaves the cache entry alone.
  if (found != db.cache_.end() && !found->second.inUse) {
    cached_ = &found->second;
    cached_->inUse = true;
    statement_ = cached_->statement;
    return;
  }
  if (sqlite3_prepare_v2(db.db_, sql, -1, &statement_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    fail("prepare");
  }
  if (found == db.cache_.end()) {
    // The pointer stays valid as the cache grows, because unordered_map does not move its elements
    // on a rehash.
    cached_ = &db.cache_[sql];
    cached_->statement = statement_;
    cached_->inUse = true;
  }
}

Statement::~Statement() {
  if (cached_ != nullptr) {
    sqlite3_reset(statement_);
    // Bindings survive a reset, so without this the next borrower could run with old values.
    sqlite3_clear_bindings(statement_);
    cached_->inUse = false;
  } else {
    sqlite3_finalize(statement_);
  }
}

void Statement::fail(const char* what) const {
  throw DatabaseError(formatString("%s failed (%s): %s", what, sql_, db_.errorMessage().c_str()));
}

Statement& Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    fail("bind");
  }
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) fail("bind");
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    // Rewind now, so the read lock of a finished statement is not kept.
    sqlite3_reset(statement_);
    return false;
  }
  fail("step");
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::runUnless(int expected) {
  for (;;) {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) continue;
    if (rc == SQLITE_DONE) {
      sqlite3_reset(statement_);
      return true;
    }
    // Read the code before any other call on the connection replaces it.
    if (sqlite3_extended_errcode(db_.handle()) != expected) fail("step");
    sqlite3_reset(statement_);
    return false;
  }
}

void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

int64_t Statement::columnInt64(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::string Statement::columnText(int column) const {
  // The text is fetched before its byte count because the fetch may convert the value; the count
  // keeps embedded NULs.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

bool Statement::columnIsNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

int64_t queryInt64(Database& db, const char* sql, const std::string& parameter, int64_t fallback) {
  Statement statement(db, sql);
  statement.bind(1, parameter);
  // The fallback covers only a missing row: a NULL column, such as max() over no rows, gives 0.
  return statement.step() ? statement.columnInt64(0) : fallback;
}

std::string queryText(Database& db, const char* sql, const std::string& parameter,
                      const std::string& fallback) {
  Statement statement(db, sql);
  statement.bind(1, parameter);
  return statement.step() ? statement.columnText(0) : fallback;
}

}  // namespace trellis::content
