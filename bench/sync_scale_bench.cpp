// The sync engine's work at a million files, each figure beside its limit:
//   - paging out one localtime value of 1,000,000 rows (a label added to a
//     million files), which is split page by page, beside SQLite's own
//     UPDATE of that many rows;
//   - building the file-existence requests for 1,000,000 Pending files, one
//     bounded part after the other until every file was listed, beside
//     SQLite's own scan of the same rows in the same order;
//   - choosing the free name of the 16,000th copy of one name in one folder,
//     beside the 0.209 s the one-by-one search took.
//
// Usage: sync_scale_bench [ROWS] (default 1,000,000). The stores live in a
// scratch directory under TMPDIR, removed at the end.
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>

#include "content/content_store.h"
#include "content/copy_placement.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "sync/metadata_answers.h"
#include "sync/pending_files.h"
#include "trellisproto/proto/request_file_existance_message.pb.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so an adjustment of the host's wall clock, or a move of benchSeconds,
// leaves the measured spans alone.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Linux only in effect: where /proc/loadavg cannot be read, the three strings stay empty and the
// result is just two spaces.
std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// mkdtemp writes the unique name over the XXXXXX in place, so the returned pattern is the path of
// the directory it created.
std::string makeScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trellis-scale-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

// The wall clock the store stamps with, moved by the benchmark.
std::atomic<uint32_t> benchSeconds{1'700'000'000};
// Time stands still for the stores until the benchmark adds to benchSeconds, which makes the
// localtime values and the waits between pages repeatable.
class BenchPlatform final : public Platform {
 public:
  uint32_t unixTime() override { return benchSeconds.load(); }
};
BenchPlatform benchPlatform;

// A failed statement ends the process, so callers go on without checking; a figure is never taken
// over a half-done setup.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), error != nullptr ? error : "?");
    std::exit(1);
  }
}

// A configured store with its database, and a raw connection to it.
struct Store {
  ContentStore store;
  sqlite3* db = nullptr;

  // The order in the condition matters: the store has to create its database before the raw
  // connection opens the path, since sqlite3_open would otherwise make an empty file there,
  // without the tables seedFiles fills.
  Store(const std::string& root, const char* account) {
    if (!store.configure(root, account, root + "/tmp", {}, {}, {}, int64_t{1} << 50,
                         int64_t{1} << 40) ||
        !store.ensureDatabase() || sqlite3_open(store.databasePath().c_str(), &db) != SQLITE_OK) {
      std::fprintf(stderr, "cannot make the store %s\n", account);
      std::exit(1);
    }
  }
  // The destructor's body runs before the members are destroyed, so the raw connection closes
  // while the store still exists.
  ~Store() { sqlite3_close(db); }

  // `rows` files with the given state and localtime, each with two labels;
  // one transaction.
  void seedFiles(int rows, int state, int64_t localtime, const char* pathPrefix) {
    exec(db, "BEGIN");
    sqlite3_stmt* file = nullptr;
    sqlite3_stmt* label = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO files(id, path, name, extension, size, state, hash, ftime, "
                       "mtime, localmtime, globaltime, localtime) VALUES(?, ?, ?, 'txt', 1, ?, 0, "
                       "?, 1000, 1000, ?, ?)",
                       -1, &file, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO filelabels(id, label) VALUES(?, ?)", -1, &label, nullptr);
    for (int i = 0; i < rows; ++i) {
      // 32 digits and the terminating zero. The zero padding makes text order equal number order:
      // row 9 sorts before row 10.
      char id[33];
      std::snprintf(id, sizeof id, "%032d", i);
      const std::string name = "file" + std::to_string(i) + ".txt";
      const std::string path = std::string(pathPrefix) + name;
      sqlite3_bind_text(file, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(file, 2, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(file, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(file, 4, state);
      // Each row's ftime is one higher than the last, so no two rows tie and a newest-first scan
      // meets them in the reverse of insertion order.
      sqlite3_bind_int64(file, 5, 1'600'000'000'000 + i);
      sqlite3_bind_int64(file, 6, 1'600'000'000'000 + i);
      sqlite3_bind_int64(file, 7, localtime);
      sqlite3_step(file);
      sqlite3_reset(file);
      for (const char* text : {"Folder/Bench", "Tag/label"}) {
        // The id sits in a buffer of this loop pass, so SQLite is told to copy it; the label texts
        // are literals that outlive the statement and need no copy.
        sqlite3_bind_text(label, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(label, 2, text, -1, SQLITE_STATIC);
        sqlite3_step(label);
        sqlite3_reset(label);
      }
    }
    sqlite3_finalize(file);
    sqlite3_finalize(label);
    exec(db, "COMMIT");
  }
};

// Only prints: a figure equal to its limit is ok, and OVER does not change the benchmark's exit
// status, which rests on the checks the three parts return.
void printFigure(const char* what, double value, const char* unit, double limit) {
  std::printf("  %-58s %10.3f %s   limit %10.3f %s   %s\n", what, value, unit, limit, unit,
              value <= limit ? "ok" : "OVER");
}

// Follows the pages as a requester would, handing each page's time back as the next since, and
// succeeds when the files received add up to the rows seeded.
bool splitting(const std::string& root, int rows) {
  Store answerer(root, "split");
  const int64_t value = int64_t{benchSeconds.load()} * 1000;
  answerer.seedFiles(rows, 1, value, "Bench/");
  // SQLite's own UPDATE of every row's localtime, undone afterwards.
  auto start = Clock::now();
  exec(answerer.db, "BEGIN");
  exec(answerer.db,
       "UPDATE files SET localtime = localtime + 1 WHERE localtime = " + std::to_string(value));
  // The rollback keeps all rows on the one shared localtime, which the splitting below needs; its
  // cost is part of the baseline.
  exec(answerer.db, "ROLLBACK");
  const double rawUpdate = secondsSince(start);

  benchSeconds += 1;  // the value's second has passed
  int64_t since = 0;
  int pages = 0;
  int waits = 0;
  long received = 0;
  double firstSplit = 0;
  start = Clock::now();
  for (;;) {
    const auto pageStart = Clock::now();
    MetadataPage page = buildUpdatedMetadata(answerer.store, "REQUESTER", since);
    if (page.message == nullptr) {
      std::fprintf(stderr, "no page for since %lld\n", static_cast<long long>(since));
      return false;
    }
    if (pages == 0) firstSplit = secondsSince(pageStart);
    ++pages;
    received += page.message->files_size();
    since = static_cast<int64_t>(page.message->time());
    // Nothing else moves this clock, so the loop itself must add the second the answer waits for.
    // An end that is neither Waiting nor Complete just leads to the next page.
    if (page.end == PageEnd::Waiting) {
      ++waits;
      benchSeconds += 1;
    } else if (page.end == PageEnd::Complete) {
      break;
    }
  }
  const double total = secondsSince(start);
  std::printf(
      "One localtime value of %d rows, split page by page (%d answers, %d waiting for the "
      "clock, %ld rows received)\n",
      rows, pages, waits, received);
  // With a raw UPDATE of 1.5 s the limit is 2 * 1.5 + 1 = 4 s.
  printFigure("first split (one page, the rest re-stamped)", firstSplit, "s", 2 * rawUpdate + 1);
  std::printf("    beside SQLite's UPDATE of all %d rows: %.3f s (limit: twice that + 1 s)\n", rows,
              rawUpdate);
  // At that same 1.5 s, ten pages may take 10 * 4 / 2 = 20 s together.
  printFigure("every page of the value, splits included", total, "s",
              static_cast<double>(pages) * (2 * rawUpdate + 1) / 2);
  std::printf("    (limit: half the pages at the first split's limit each)\n");
  return received == rows;
}

bool existenceRequests(const std::string& root, int rows) {
  Store store(root, "pending");
  store.seedFiles(rows, 2, 1000, "Inbox/");
  auto start = Clock::now();
  sqlite3_stmt* scan = nullptr;
  // The baseline steps through the rows without building anything from them; state 2 is the state
  // seeded above.
  sqlite3_prepare_v2(store.db,
                     "SELECT id, size, mtime, ftime FROM files WHERE state = 2 ORDER BY ftime "
                     "DESC, id",
                     -1, &scan, nullptr);
  long scanned = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) ++scanned;
  sqlite3_finalize(scan);
  const double rawScan = secondsSince(start);

  const std::unordered_set<std::string> forced;
  // Empty at first, which starts the listing; afterwards it carries each request's end into the
  // next call.
  std::optional<PendingCursor> cursor;
  long listed = 0;
  int requests = 0;
  double first = 0;
  size_t largest = 0;
  start = Clock::now();
  // Ends when no cursor comes back or all rows are listed. The cap of 100 requests stops a cursor
  // that never runs out, and the count then falls short of rows.
  do {
    const auto requestStart = Clock::now();
    FileExistanceRequest request =
        buildFileExistanceRequest(store.store, int64_t{1} << 40, false, forced, cursor);
    if (requests == 0) first = secondsSince(requestStart);
    ++requests;
    listed += request.message->files_size();
    largest = std::max(largest, request.message->ByteSizeLong());
    cursor = request.next;
  } while (cursor && listed < rows && requests < 100);
  const double total = secondsSince(start);
  std::printf(
      "File-existence requests for %d Pending files (%d requests, %ld files listed, the "
      "largest %.1f MiB of at most %.1f MiB)\n",
      rows, requests, listed, static_cast<double>(largest) / (1 << 20),
      static_cast<double>(kFileExistanceRequestBytes) / (1 << 20));
  printFigure("the first request", first, "s", 2 * rawScan);
  // The limit grows with the requests: a scan of 0.8 s and three requests allow 4.8 s.
  printFigure("every Pending file listed once", total, "s", 2 * rawScan * requests);
  std::printf(
      "    beside SQLite's scan of the %ld Pending rows in that order: %.3f s (limits: "
      "twice that a request)\n",
      scanned, rawScan);
  return listed == rows && largest <= kFileExistanceRequestBytes;
}

bool freeName(const std::string& root) {
  constexpr int kCopies = 16'000;
  constexpr double kBefore = 0.209;
  Store store(root, "names");
  exec(store.db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(store.db,
                     "INSERT INTO files(id, path, name, state) VALUES(?, ?, 'copy.txt', 1)", -1,
                     &insert, nullptr);
  // Makes 15,999 rows, from copy.txt and "copy - 1.txt" up to "copy - 15998.txt", so the first
  // free number is 15999. Only rows are inserted, no files.
  for (int i = 0; i < kCopies - 1; ++i) {
    std::string id = "C";
    id += std::to_string(i);
    const std::string path =
        i == 0 ? std::string("Inbox/copy.txt") : "Inbox/copy - " + std::to_string(i) + ".txt";
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // Committed before the search, because the store reads through its own connection and would not
  // see the open transaction's rows.
  exec(store.db, "COMMIT");
  std::string chosen;
  const auto start = Clock::now();
  store.store.runRead("Choosing a name", [&](Database& db) {
    chosen = destinationPathFor(db, store.store.dbDir(), "copy.txt", "", "Folder/Inbox");
  });
  const double seconds = secondsSince(start);
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole string is printed.
  std::printf("The free name of the %dth copy of one name in one folder (%s)\n", kCopies,
              chosen.substr(chosen.rfind('/') + 1).c_str());
  // 0.209 / 20 is 0.01045 s, shown as 0.010.
  printFigure("choosing it", seconds, "s", kBefore / 20);
  std::printf("    (limit: a twentieth of the %.3f s the one-by-one search took)\n", kBefore);
  // The size test keeps the subtraction from wrapping when chosen is short, or empty because the
  // read never set it.
  return chosen.size() > 9 && chosen.compare(chosen.size() - 9, 9, "15999.txt") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and so ends in the usage message.
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  if (rows <= 0) {
    std::fprintf(stderr, "usage: %s [ROWS]\n", argv[0]);
    return 2;
  }
  // Has to come before the first Store, whose rows and pages are compared with benchSeconds.
  replacePlatformForTesting(&benchPlatform);
  const std::string root = makeScratchDirectory();
  std::printf("sync_scale_bench, %d rows; load average %s\n", rows, loadAverage().c_str());
  bool ok = splitting(root, rows);
  // The call stands left of && so that this part still runs after an earlier one failed.
  ok = existenceRequests(root, rows) && ok;
  ok = freeName(root) && ok;
  std::printf("load average %s\n", loadAverage().c_str());
  // Each Store was local to its function, so the raw connections are closed by now.
  std::filesystem::remove_all(root);
  return ok ? 0 : 1;
}
