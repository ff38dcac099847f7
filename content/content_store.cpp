#include "content/content_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <utility>

#include "content/change_journal.h"
#include "content/paths.h"
#include "content/schema.h"
#include "content/set_aside.h"
#include "content/stored_values.h"
#include "content/sync_hooks.h"
#include "foundation/clock.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"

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
  configured_ = false;
  dbDir_.clear();
}

std::string ContentStore::databasePath() const { return pathJoin(dbDir_, kDatabaseFileName); }

Database ContentStore::openDatabase() const {
  if (!configured_) throw DatabaseError("the content store is not configured");
  Database db = Database::open(databasePath());
  try {
    ensureSchema(db);
  } catch (const DatabaseError& e) {
    throw DatabaseError(formatString("%s: %s", databasePath().c_str(), e.what()));
  }
  return db;
}

bool ContentStore::ensureDatabase() const {
  return runRead("Opening the content database", [](Database&) {});
}

bool ContentStore::runRead(const char* what, const ReadBody& body) const {
  try {
    Database db = openDatabase();
    body(db);
    return true;
  } catch (const std::exception& e) {
    logError(formatString("%s: %s", what, e.what()));
    return false;
  }
}

bool ContentStore::runWrite(const char* what, const WriteBody& body) const {
  try {
    Database db = openDatabase();
    WriteTransaction transaction(db, dbDir_);
    body(db, transaction);
    transaction.commit();
    return true;
  } catch (const std::exception& e) {
    logError(formatString("%s: %s", what, e.what()));
    return false;
  }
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
