#include "content/content_store.h"

#include <sqlite3.h>

#include <cerrno>

#include "content/paths.h"
#include "content/schema.h"
#include "content/set_aside.h"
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

bool ContentStore::configure(const std::string& root, const std::string& account,
                             const std::string& tempDir, std::vector<std::string> ageLabels,
                             std::vector<int64_t> ageSeconds, std::vector<std::string> sizeLabels,
                             int64_t maxOverallSize, int64_t autoDownloadSizeLimit) {
  if (!isAcceptableAccount(account)) {
    logError(
        formatString("Refused account name \"%s\": it must name one directory", account.c_str()));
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

  recoverSetAsideCopies(dbDir_, databasePath());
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

// --- Overall size

int64_t ContentStore::readOverallSize(Database& db) {
  Statement statement(db, "SELECT size FROM overallsize");
  int64_t size = 0;
  while (statement.step()) size = statement.columnInt64(0);
  return size;
}

void ContentStore::writeOverallSize(Database& db, int64_t size) {
  Statement(db, "DELETE FROM overallsize").run();
  Statement insert(db, "INSERT INTO overallsize(size) VALUES(?)");
  insert.bind(1, size).run();
}

int64_t ContentStore::getOverallSize() const {
  int64_t size = 0;
  runRead("Reading the overall size", [&](Database& db) { size = readOverallSize(db); });
  return size;
}

// --- Column getters

int32_t ContentStore::fileState(Database& db, const std::string& id) {
  return static_cast<int32_t>(queryInt64(db, "SELECT state FROM files WHERE id = ?", id));
}

int64_t ContentStore::fileSize(Database& db, const std::string& id) {
  return queryInt64(db, "SELECT size FROM files WHERE id = ?", id);
}

std::string ContentStore::fileName(Database& db, const std::string& id) {
  return queryText(db, "SELECT name FROM files WHERE id = ?", id);
}

std::string ContentStore::fileExtension(Database& db, const std::string& id) {
  return queryText(db, "SELECT extension FROM files WHERE id = ?", id);
}

int64_t ContentStore::fileFtime(Database& db, const std::string& id) {
  return queryInt64(db, "SELECT ftime FROM files WHERE id = ?", id);
}

int64_t ContentStore::fileGlobaltime(Database& db, const std::string& id) {
  return queryInt64(db, "SELECT globaltime FROM files WHERE id = ?", id);
}

int64_t ContentStore::fileLocalmtime(Database& db, const std::string& id) {
  return queryInt64(db, "SELECT localmtime FROM files WHERE id = ?", id);
}

int64_t ContentStore::fileMtime(Database& db, const std::string& id) {
  return queryInt64(db, "SELECT mtime FROM files WHERE id = ?", id);
}

std::string ContentStore::absolutePath(Database& db, const std::string& id) const {
  const std::string stored = queryText(db, "SELECT path FROM files WHERE id = ?", id);
  return stored.empty() ? std::string() : pathJoin(dbDir_, stored);
}

std::string ContentStore::fileIdForPath(Database& db, const std::string& absolutePath) const {
  const std::string relative = relativePath(dbDir_, absolutePath);
  if (relative.empty()) return std::string();
  return queryText(db, "SELECT id FROM files WHERE path = ?", relative);
}

std::vector<std::string> ContentStore::fileIdsForPath(Database& db,
                                                      const std::string& absolutePath) const {
  std::vector<std::string> ids;
  const std::string relative = relativePath(dbDir_, absolutePath);
  if (relative.empty()) return ids;
  Statement statement(db, "SELECT id FROM files WHERE path = ?");
  statement.bind(1, relative);
  while (statement.step()) ids.push_back(statement.columnText(0));
  return ids;
}

std::string ContentStore::databaseId(Database& db) {
  Statement statement(db, "SELECT id FROM id");
  return statement.step() ? statement.columnText(0) : std::string();
}

// --- Stamps

int64_t ContentStore::newFileStamp() {
  const int64_t now = nowMilliseconds();
  lastTimestampMs_ = nextVersionStamp(lastTimestampMs_, now);
  return lastTimestampMs_;
}

void ContentStore::touchFile(Database& db, const std::string& id, int64_t now) {
  Statement update(db, "UPDATE files SET globaltime = ?, localtime = ? WHERE id = ?");
  const int64_t stamp = nextVersionStamp(fileGlobaltime(db, id), now);
  update.bind(1, stamp).bind(2, now).bind(3, id).run();
}

void ContentStore::setLocalMtime(Database& db, const std::string& id,
                                 const std::string& absolutePath) {
  FileStatus status;
  const int64_t mtime = getFileStatus(absolutePath, status) ? int64_t{status.mtime} * 1000 : 0;
  Statement update(db, "UPDATE files SET localmtime = ? WHERE id = ?");
  update.bind(1, mtime).bind(2, id).run();
}

void ContentStore::setLocalMtimeAfterMove(Database& db, const std::string& id,
                                          const std::string& absolutePath) {
  Statement read(db, "SELECT localmtime FROM files WHERE id = ?");
  read.bind(1, id);
  if (read.step() && !read.columnIsNull(0)) return;
  setLocalMtime(db, id, absolutePath);
}

// --- Records

ContentFileInfo ContentStore::readFileInfo(Database& db, const std::string& id) const {
  ContentFileInfo info;
  info.id = id;
  info.path = absolutePath(db, id);
  const int32_t state = fileState(db, id);
  info.isRemote = state == static_cast<int32_t>(FileState::Pending) ||
                  state == static_cast<int32_t>(FileState::Unloaded);
  info.name = fileName(db, id);
  info.extension = fileExtension(db, id);
  info.ftime = fileFtime(db, id);
  info.size = fileSize(db, id);
  return info;
}
