/*
 * Times sealing, disk writes and SQLite work, makes the random files of a round, and reads row
 * counts and traffic counters of running devices. The functions share no state: each opens its own
 * files and connections. The rate functions fill their buffers and create their tables before the
 * clock starts, and keep the final fsync or COMMIT inside the measured time. Loops that write
 * files carry an ok flag that ends them at the first failure, and the descriptor is closed before
 * failed() throws.
 */
#include "bench/e2e/machine.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/e2e/support.h"

namespace fs = std::filesystem;

namespace e2e {

namespace {

constexpr int64_t kDiskWrite = 64 * 1024;
constexpr size_t kSealPayload = 65000;

// Read-only is the one way to open a directory, and it is enough for fsync, which then makes the
// directory's new entries durable.
bool syncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

[[noreturn]] void failed(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

double sealRate(int64_t bytes) {
  std::vector<unsigned char> plain(kSealPayload), sealed(kSealPayload + crypto_secretbox_MACBYTES);
  unsigned char key[crypto_secretbox_KEYBYTES], nonce[crypto_secretbox_NONCEBYTES];
  randombytes_buf(plain.data(), plain.size());
  randombytes_buf(key, sizeof key);
  randombytes_buf(nonce, sizeof nonce);
  // Only whole payloads are sealed, and the rate counts just those: 1,000,000 bytes give 15
  // payloads, or 975,000 bytes.
  const int64_t payloads = bytes / static_cast<int64_t>(kSealPayload);
  const int64_t start = nowNs();
  for (int64_t i = 0; i < payloads; ++i) {
    crypto_secretbox_easy(sealed.data(), plain.data(), plain.size(), nonce, key);
    // crypto_secretbox must not see the same nonce twice under one key, so it counts up for each
    // payload.
    sodium_increment(nonce, sizeof nonce);
  }
  const double seconds = static_cast<double>(nowNs() - start) / 1e9;
  return static_cast<double>(payloads) * kSealPayload / seconds / 1e6;
}

double diskRate(const std::string& directory, int64_t bytes) {
  const std::string path = directory + "/disk-rate.bin";
  std::vector<char> buffer(kDiskWrite);
  randombytes_buf(buffer.data(), buffer.size());
  const int64_t start = nowNs();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  // The last write is cut to what remains: 100,000 bytes go out as 65,536 and then 34,464.
  for (int64_t written = 0; ok && written < bytes; written += kDiskWrite) {
    ok = writeAll(fd, buffer.data(),
                  static_cast<size_t>(std::min<int64_t>(kDiskWrite, bytes - written)));
  }
  // Part of the measured time; without it the rate would mostly be that of copying into the page
  // cache.
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  const double seconds = static_cast<double>(nowNs() - start) / 1e9;
  ::unlink(path.c_str());
  if (!ok) failed("disk: cannot write " + path);
  return static_cast<double>(bytes) / seconds / 1e6;
}

double completionFloor(const std::string& directory, int count) {
  const std::string database = directory + "/floor.db", files = directory + "/floor-files";
  fs::create_directories(files);
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE files(id TEXT PRIMARY KEY, path TEXT, name TEXT, size INTEGER, "
               "state INTEGER, hash INTEGER); BEGIN",
               nullptr, nullptr, nullptr);
  // One row per file to come, inserted in a single transaction before the clock starts, so that
  // the timed loop only updates.
  for (int i = 0; i < count; ++i) {
    std::string sql = "INSERT INTO files VALUES('";
    sql.append(std::to_string(i)).append("', '', 'f").append(std::to_string(i));
    sql.append("', 4096, 2, 0)");
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::vector<char> content(kSmallFile);
  randombytes_buf(content.data(), content.size());
  bool ok = true;
  const int64_t start = nowNs();
  for (int i = 0; ok && i < count; ++i) {
    const std::string path = files + "/f" + std::to_string(i);
    // O_EXCL makes a file left by an earlier call an error. As the files are not removed here,
    // each call needs a directory without a floor-files of its own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ok = fd >= 0 && writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    sqlite3* c = nullptr;
    ok = ok && sqlite3_open_v2(database.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(c, 5000);
    // Takes the write lock at once rather than at the UPDATE, so the directory sync below happens
    // while the lock is held, and its time counts as serial.
    ok = ok && sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    // The directory entry is made durable before the row that names the file is committed.
    ok = ok && syncPath(files);
    sqlite3_stmt* update = nullptr;
    ok = ok && sqlite3_prepare_v2(c, "UPDATE files SET path = ?, state = 1, hash = 0 WHERE id = ?",
                                  -1, &update, nullptr) == SQLITE_OK;
    const std::string id = std::to_string(i);
    // Stays null when an earlier step failed or the prepare did. Otherwise the statement is
    // finalized even after a failed step, since sqlite3_close refuses a connection that still has
    // statements.
    if (update != nullptr) {
      sqlite3_bind_text(update, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(update, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      ok = ok && sqlite3_step(update) == SQLITE_DONE;
      sqlite3_finalize(update);
    }
    ok = ok && sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(c);
  }
  const double seconds = static_cast<double>(nowNs() - start) / 1e9;
  fs::remove(database);
  if (!ok) failed("floor: a step failed");
  return count / seconds;
}

double sqliteRate(const std::string& directory, int count) {
  fs::create_directories(directory);
  const std::string path = directory + "/raw.sqlite";
  fs::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const char* schema[] = {
      "CREATE TABLE files (id varchar(100) PRIMARY KEY, path varchar(300), name varchar(300), "
      "extension varchar(300), size int, state int, hash int, ftime int, mtime int, localmtime "
      "int, globaltime int, localtime int)",
      "CREATE INDEX files_path ON files(path)",
      "CREATE INDEX files_ftime ON files(ftime)",
      "CREATE INDEX files_state ON files(state)",
      "CREATE INDEX files_localtime ON files(localtime)",
      "CREATE INDEX files_globaltime ON files(globaltime)",
      "CREATE INDEX files_state_globaltime ON files(state, globaltime)"};
  // The indexes exist before the first insert, so the measured rate includes keeping all of them
  // up to date.
  for (const char* sql : schema) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  unsigned char raw[16];
  const int64_t start = nowNs();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO files(id, path, name, extension, size, state, hash, ftime, "
                     "mtime, localmtime, globaltime, localtime) VALUES(?, ?, ?, 'bin', 1, 3, 0, "
                     "?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  // One prepared statement serves every row. The random ids land all over the primary key's index,
  // while the times rise with i and are appended near the end of theirs. Making the ids and names
  // is part of the measured time.
  for (int i = 0; i < count; ++i) {
    randombytes_buf(raw, sizeof raw);
    const std::string id = hex(raw, sizeof raw);
    const std::string name = stagedName(i, 7);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    // Parameters 4 to 8 are the five time columns, as the constants in VALUES take no parameter
    // number; row 5 gets 1700000000005 in each.
    for (int column = 4; column <= 8; ++column)
      sqlite3_bind_int64(insert, column, 1700000000000 + i);
    sqlite3_step(insert);
    // A statement that has run must be reset before it can be bound and stepped again.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double seconds = static_cast<double>(nowNs() - start) / 1e9;
  sqlite3_close(db);
  fs::remove(path);
  // Cuts the rate to whole rows per second: 12345.6 becomes 12345.
  return static_cast<double>(static_cast<int64_t>(count / seconds));
}

std::string makeFile(const std::string& path, int64_t bytes) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(kMiB);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  // Each block is hashed as it is written, so the file need not be read back. A size of 2.5 blocks
  // takes three turns, the last with half a buffer; a size of 0 leaves an empty file and the hash
  // of no data.
  for (int64_t written = 0; ok && written < bytes; written += kMiB) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kMiB, bytes - written));
    randombytes_buf(buffer.data(), n);
    crypto_hash_sha256_update(&state, buffer.data(), n);
    ok = writeAll(fd, buffer.data(), n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) failed("cannot write " + path);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return hex(digest, sizeof digest);
}

std::string makeFiles(const std::string& directory, int count, int64_t size, int digits) {
  fs::create_directories(directory);
  SetDigest digest;
  std::string content(static_cast<size_t>(size), '\0');
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    // Fresh content for each file, so no two can be expected to be alike.
    randombytes_buf(content.data(), content.size());
    const std::string name = stagedName(i, digits);
    const int fd =
        ::open((directory + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok = fd >= 0 && writeAll(fd, content.data(), content.size());
    if (fd >= 0) ::close(fd);
    // The digest takes the files in index order, so whoever compares it must go through them in
    // the same order. After a failed write it is of no use, and the throw below discards it.
    digest.add(name, content);
  }
  ::sync();
  if (!ok) failed("cannot write in " + directory);
  return digest.finish();
}

void makeOnes(const std::string& directory, int count) {
  fs::create_directories(directory);
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    const int fd = ::open((directory + "/" + stagedName(i, 7)).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // These files are not synced one by one; the single sync() after the loop writes them all out,
    // which is much quicker for a large count.
    ok = fd >= 0 && writeAll(fd, "x", 1);
    if (fd >= 0) ::close(fd);
  }
  ::sync();
  if (!ok) failed("cannot write in " + directory);
}

Counted waitForRows(const std::string& root, const std::string& sql, int64_t count, int seconds) {
  const std::string path = root + "/default/.trellis";
  // Widened before multiplying: as a 32-bit int the product would overflow from 3 seconds on.
  const int64_t deadline = nowNs() + int64_t{seconds} * 1'000'000'000;
  int64_t rows = -1;
  while (nowNs() < deadline) {
    sqlite3* db = nullptr;
    // A read-only open does not create the database, so while the device has not made it yet the
    // open fails and the next turn tries again.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      sqlite3_stmt* statement = nullptr;
      // A failed query, for instance on a table that does not exist yet, leaves rows at the last
      // count read.
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        rows = sqlite3_column_int64(statement, 0);
      }
      sqlite3_finalize(statement);
    }
    // Closed even after a failed open, which can still hand back a connection. Opening a new one
    // each turn also means that no read lock is held during the sleep.
    sqlite3_close(db);
    // More rows than asked for also end the wait. The time is taken after the query, so it can be
    // later than the row's arrival by one sleep and one query.
    if (rows >= count) return {rows, nowNs()};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {rows, -1};
}

int64_t netBytes(pid_t pid) {
  // The path goes through the process, so the counters are those of its namespace and not of the
  // caller's. If it cannot be opened, no line is read and the result is 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/dev");
  int64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    // The two heading lines have no colon and are passed over.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are padded on the left, so "    lo" has to be trimmed before it can equal "lo".
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    int64_t value = 0, received = 0, sent = 0;
    // Of the numbers after the colon, the first is bytes received and the ninth bytes sent: "100 1
    // 0 0 0 0 0 0 200" adds 300.
    for (int i = 0; i < 9 && fields >> value; ++i) {
      if (i == 0) received = value;
      if (i == 8) sent = value;
    }
    total += received + sent;
  }
  return total;
}

}  // namespace e2e
