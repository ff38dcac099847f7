#include "content/content_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <utility>

#include "content/change_journal.h"
#include "content/journal_recovery.h"
#include "content/paths.h"
#include "content/schema.h"
#include "content/set_aside.h"
#include "content/stored_values.h"
#include "content/sync_hooks.h"
#include "foundation/clock.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"

using trellis::foundation::absolutePathFromWorkingDirectory;
using trellis::foundation::createDirectories;
using trellis::foundation::FileIdentity;
using trellis::foundation::FileStatus;
using trellis::foundation::formatString;
using trellis::foundation::getFileIdentity;
using trellis::foundation::getFileStatus;
using trellis::foundation::logErrnoError;
using trellis::foundation::logError;
using trellis::foundation::moveFile;

namespace trellis::content {

namespace {

constexpr const char kDefaultAccount[] = "default";

bool isDirectory(const std::string& path) {
  FileStatus status;
  return getFileStatus(path, status) && status.isDirectory == 1;
}

// An account names one directory below the root and nothing else.
bool isAcceptableAccount(const std::string& account) {
  if (account == "." || account == "..") return false;
  return account.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

ContentStore& ContentStore::instance() {
  static ContentStore* const store = new ContentStore;
  return *store;
}

ContentStore::~ContentStore() {
  // Only the instance() store lives to the end; a short-lived store must not
  // leave SQLite pointing at its freed text.
  if (sqlite3_temp_directory == tempDir_.data()) sqlite3_temp_directory = nullptr;
}

bool ContentStore::configure(const std::string& givenRoot, const std::string& account,
                             const std::string& givenTempDir, std::vector<std::string> ageLabels,
                             std::vector<int64_t> ageSeconds, std::vector<std::string> sizeLabels,
                             int64_t maxOverallSize, int64_t autoDownloadSizeLimit) {
  if (!isAcceptableAccount(account)) {
    logError(
        formatString("Refused account name \"%s\": it must name one directory", account.c_str()));
    leaveUnconfigured();
    return false;
  }
  // Relative directories are taken from the working directory now, once:
  // every path handed out is absolute, and a later chdir of the host moves
  // nothing.
  std::string root, tempDir;
  if (!absolutePathFromWorkingDirectory(givenRoot, root) ||
      (!givenTempDir.empty() && !absolutePathFromWorkingDirectory(givenTempDir, tempDir))) {
    logErrnoError(givenRoot, "read the working directory for the storage root");
    leaveUnconfigured();
    return false;
  }
  const std::string defaultDir = root + "/" + kDefaultAccount;
  const std::string accountDir = account.empty() ? defaultDir : root + "/" + account;
  // Content gathered before any account was configured goes to the first
  // account configured under the same root.
  if (accountDir != defaultDir && !isDirectory(accountDir) && isDirectory(defaultDir)) {
    if (!moveFile(defaultDir, accountDir)) logErrnoError(defaultDir, "move to " + accountDir);
  }
  // Without its directory no later call could work; the host learns why now.
  const bool made = createDirectories(accountDir);
  if (!made || !isDirectory(accountDir)) {
    if (made) errno = ENOTDIR;  // something that is no directory lies there
    logErrnoError(accountDir, "create the account directory");
    leaveUnconfigured();
    return false;
  }
  if (!tempDir.empty()) createDirectories(tempDir);

  dbDir_ = accountDir;
  ++generation_;
  ageShrinkLabels_ = std::move(ageLabels);
  ageShrinkSeconds_ = std::move(ageSeconds);
  sizeShrinkLabels_ = std::move(sizeLabels);
  maxOverallSize_ = maxOverallSize;
  autoDownloadSizeLimit_ = autoDownloadSizeLimit;
  // SQLite reads the pointer whenever it makes a temporary file; no
  // connection is open while it changes (the host calls in one at a time).
  sqlite3_temp_directory = nullptr;
  tempDir_ = tempDir;
  sqlite3_temp_directory = tempDir_.empty() ? nullptr : tempDir_.data();
  configured_ = true;

  // What an operation cut off by a crash left: first the journal decides
  // whether it committed and puts back what did not, then the copies it set
  // aside that the journal does not account for.
  const JournalRecovery journal = recoverChangeJournal(dbDir_, databasePath());
  if (!journal.keepAllSetAside) {
    recoverSetAsideCopies(dbDir_, databasePath(), journal.keptSetAside);
  }
  if (!journal.putBack.empty()) syncHooks().filesPutBack(journal.putBack);
  return true;
}

void ContentStore::leaveUnconfigured() {
  ++generation_;
  configured_ = false;
  dbDir_.clear();
}

std::string ContentStore::databasePath() const { return pathJoin(dbDir_, kDatabaseFileName); }

Database ContentStore::openDatabase() const {
  if (!configured_) throw DatabaseError("the content store is not configured");
  Database db = Database::open(databasePath());
  try {
    // The change journal is made with the database, so that no operation
    // pays for its directory entry.
    if (ensureSchema(db)) prepareChangeJournal(dbDir_);
  } catch (const DatabaseError& e) {
    throw DatabaseError(formatString("%s: %s", databasePath().c_str(), e.what()));
  }
  return db;
}

bool ContentStore::ensureDatabase() const {
  return runRead("Opening the content database", [](Database&) {});
}

bool ContentStore::runRead(const char* what, const ReadBody& body) const {
  return runOnConnection(what, body);
}

bool ContentStore::runWrite(const char* what, const WriteBody& body) const {
  return runOnConnection(what, [&](Database& db) {
    WriteTransaction transaction(db, dbDir_);
    body(db, transaction);
    transaction.commit();
  });
}

bool ContentStore::runOnConnection(const char* what,
                                   const std::function<void(Database&)>& work) const {
  try {
    Database* kept = keptConnection();
    if (kept == nullptr) {
      Database db = openDatabase();
      work(db);
      return true;
    }
    keptInUse_ = true;
    try {
      work(*kept);
    } catch (...) {
      // Whatever a failure left behind goes with the connection.
      keptInUse_ = false;
      kept_.reset();
      throw;
    }
    keptInUse_ = false;
    kept->resetStatements();
    return true;
  } catch (const std::exception& e) {
    logError(formatString("%s: %s", what, e.what()));
    return false;
  }
}

// --- The kept connection

namespace {

// The page cache a kept connection may hold between calls; beyond it, its
// unused pages are let go.
constexpr int kKeptCacheBytes = 512 * 1024;

// The store whose kept connection this thread may use.
thread_local const ContentStore* keptHolder = nullptr;

}  // namespace

ContentStore::KeptConnection::KeptConnection(const ContentStore& store)
    : store_(store), held_(store.keptMutex_.try_lock()), previous_(keptHolder) {
  if (held_) keptHolder = &store;
}

ContentStore::KeptConnection::~KeptConnection() {
  if (!held_) return;
  // The connection stays, a large page cache does not: what it held is read
  // again (from the system's cache) at the next call, and a device does not
  // keep megabytes of database pages between calls.
  if (previous_ != &store_ && store_.kept_) {
    int used = 0, highwater = 0;
    sqlite3* db = store_.kept_->handle();
    if (sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0) == SQLITE_OK &&
        used > kKeptCacheBytes) {
      sqlite3_db_release_memory(db);
    }
  }
  keptHolder = previous_;
  store_.keptMutex_.unlock();
}

Database* ContentStore::keptConnection() const {
  if (keptHolder != this || keptInUse_ || !configured_) return nullptr;
  const std::string path = databasePath();
  FileIdentity identity;
  if (kept_ && keptGeneration_ == generation_.load() && getFileIdentity(path, identity) &&
      identity == keptIdentity_) {
    return kept_.get();
  }
  kept_.reset();
  auto db = std::make_unique<Database>(openDatabase());
  // Read after opening: a file replaced in between is found at the next use.
  if (!getFileIdentity(path, keptIdentity_)) keptIdentity_ = FileIdentity();
  keptGeneration_ = generation_.load();
  kept_ = std::move(db);
  return kept_.get();
}

// --- Overall size and stamps

int64_t ContentStore::getOverallSize() const {
  int64_t size = 0;
  runRead("Reading the overall size", [&](Database& db) { size = readOverallSize(db); });
  return size;
}

std::string ContentStore::databaseId() const {
  std::string id;
  runRead("Reading the database id", [&](Database& db) {
    Statement select(db, "SELECT id FROM id");
    std::string last;
    while (select.step()) last = select.columnText(0);
    id = std::move(last);
  });
  return id;
}

int64_t ContentStore::newFileStamp() {
  const int64_t now = nowMilliseconds();
  lastTimestampMs_ = nextVersionStamp(lastTimestampMs_, now);
  return lastTimestampMs_;
}

}  // namespace trellis::content
