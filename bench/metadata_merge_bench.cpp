// Merging a peer's metadata answer of many new files, beside SQLite's own
// rate for inserting the same rows into the same tables and indexes in one
// transaction, and the memory the merge adds.
//
// Run without arguments: each answer size runs in a process of its own (this
// program again, with --rows N), so one size's heap and page cache do not
// flatter the next. With --rows N: one size, in this process.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/content_store.h"
#include "foundation/random.h"
#include "foundation/strings.h"
#include "sync/metadata_merge.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"

using namespace trellis::foundation;

using namespace trellis::content;

using namespace trellis::sync;

namespace {

constexpr int kAnswerSizes[] = {10'000, 100'000};
constexpr int kLabelsPerFile = 2;
constexpr int64_t kDownloadLimit = 1'000'000;
// Every file's folder: with a folder label among them, the merge stores the
// two labels as sent and adds no "Folder/Inbox".
constexpr const char kBenchFolder[] = "Folder/Bench";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// Starts the high-water mark of the resident set afresh from the current
// usage, so VmHWM afterwards is the peak of what follows.
bool resetPeakResidentSet() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::string makeScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trellis-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

struct FileRow {
  std::string id;
  std::string name;
  int64_t size;
  int64_t time;
  std::string tag;
};

std::vector<FileRow> makeRows(int count) {
  std::vector<FileRow> rows;
  rows.reserve(count);
  for (int i = 0; i < count; ++i) {
    const int64_t time = int64_t{1'600'000'000'000} + int64_t{i} * 1000;
    rows.push_back({newRandomId(), formatString("file-%06d.txt", i), 100 + i % 5000, time,
                    formatString("Tag/t%02d", i % 50)});
  }
  return rows;
}

trellisproto::proto::UpdatedMetadataMessage makeAnswer(const std::vector<FileRow>& rows) {
  trellisproto::proto::UpdatedMetadataMessage message;
  message.set_database_id(newRandomId());
  message.set_time(1'700'000'000'000);
  for (const FileRow& row : rows) {
    auto* file = message.add_files();
    file->set_id(row.id);
    file->set_name(row.name);
    file->set_extension("txt");
    file->set_size(static_cast<uint64_t>(row.size));
    file->set_ftime(static_cast<uint64_t>(row.time));
    file->set_mtime(static_cast<uint64_t>(row.time));
    file->set_globaltime(static_cast<uint64_t>(row.time));
    file->set_expired(false);
    file->add_labels(kBenchFolder);
    file->add_labels(row.tag);
  }
  return message;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The floor: the same rows written with SQLite alone, two prepared
// statements reused for every row, one transaction, into a database with the
// store's schema.
double insertWithSqlite(const std::string& databasePath, const std::vector<FileRow>& rows,
                        int64_t now) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  sqlite3_stmt* file = nullptr;
  sqlite3_stmt* label = nullptr;
  const auto start = Clock::now();
  check(sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr), db, "BEGIN");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO files(id, path, name, extension, size, state, hash, ftime, "
                           "mtime, globaltime, localtime) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &file, nullptr),
        db, "prepare");
  check(
      sqlite3_prepare_v2(db, "INSERT INTO filelabels(id, label) VALUES(?, ?)", -1, &label, nullptr),
      db, "prepare");
  const std::string folder = kBenchFolder;
  for (const FileRow& row : rows) {
    sqlite3_bind_text(file, 1, row.id.data(), static_cast<int>(row.id.size()), SQLITE_STATIC);
    sqlite3_bind_text(file, 2, "", 0, SQLITE_STATIC);
    sqlite3_bind_text(file, 3, row.name.data(), static_cast<int>(row.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(file, 4, "txt", 3, SQLITE_STATIC);
    sqlite3_bind_int64(file, 5, row.size);
    sqlite3_bind_int64(file, 6, 2);
    sqlite3_bind_int64(file, 7, 0);
    sqlite3_bind_int64(file, 8, row.time);
    sqlite3_bind_int64(file, 9, row.time);
    sqlite3_bind_int64(file, 10, row.time);
    sqlite3_bind_int64(file, 11, now);
    check(sqlite3_step(file), db, "insert file");
    sqlite3_reset(file);
    for (const std::string* text : {&folder, &row.tag}) {
      sqlite3_bind_text(label, 1, row.id.data(), static_cast<int>(row.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(label, 2, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
      check(sqlite3_step(label), db, "insert label");
      sqlite3_reset(label);
    }
  }
  sqlite3_finalize(file);
  sqlite3_finalize(label);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "COMMIT");
  const double seconds = secondsSince(start);
  sqlite3_close(db);
  return seconds;
}

int runOneSize(int count) {
  const std::vector<FileRow> rows = makeRows(count);
  const trellisproto::proto::UpdatedMetadataMessage answer = makeAnswer(rows);
  const std::string root = makeScratchDirectory();

  ContentStore store;
  if (!store.configure(root, "merge", root + "/tmp", {}, {}, {}, int64_t{1} << 50,
                       kDownloadLimit) ||
      !store.ensureDatabase()) {
    std::fprintf(stderr, "cannot set up the content store in %s\n", root.c_str());
    return 1;
  }

  // The merge first, while the heap holds nothing but the answer, so its
  // memory is not hidden by what an earlier run left to the allocator.
  const long residentBefore = statusKiB("VmRSS");
  const bool peakReset = resetPeakResidentSet();
  const auto start = Clock::now();
  const bool changed = mergeUpdatedMetadata(store, answer);
  const double mergeSeconds = secondsSince(start);
  const long peak = statusKiB("VmHWM");
  if (!changed) {
    std::fprintf(stderr, "the merge changed nothing\n");
    return 1;
  }

  ContentStore floorStore;
  if (!floorStore.configure(root, "floor", root + "/tmp", {}, {}, {}, 0, 0) ||
      !floorStore.ensureDatabase()) {
    std::fprintf(stderr, "cannot create the floor database\n");
    return 1;
  }
  const double floorSeconds =
      insertWithSqlite(floorStore.databasePath(), rows, int64_t{1'700'000'000'000});

  const double mergeRate = count / mergeSeconds;
  const double floorRate = count / floorSeconds;
  std::printf("%7d new files, %d labels each:\n", count, kLabelsPerFile);
  std::printf("  merge            %10.0f rows/s  (%.3f s)\n", mergeRate, mergeSeconds);
  std::printf("  SQLite inserts   %10.0f rows/s  (%.3f s)  <- limit\n", floorRate, floorSeconds);
  std::printf("  merge / limit    %9.1f %%\n", 100.0 * mergeRate / floorRate);
  if (peakReset && residentBefore >= 0 && peak >= 0) {
    std::printf("  memory added     %10ld KiB  (peak %ld KiB - before %ld KiB)\n",
                peak - residentBefore, peak, residentBefore);
  } else {
    std::printf("  memory added     unknown (/proc/self/clear_refs or status unavailable)\n");
  }

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--rows") == 0) return runOneSize(std::atoi(argv[2]));
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--rows N]\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (int count : kAnswerSizes) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      const std::string rows = std::to_string(count);
      ::execl("/proc/self/exe", argv[0], "--rows", rows.c_str(), static_cast<char*>(nullptr));
      std::perror("exec");
      ::_exit(127);
    }
    int childStatus = 0;
    if (child < 0 || ::waitpid(child, &childStatus, 0) != child || !WIFEXITED(childStatus) ||
        WEXITSTATUS(childStatus) != 0) {
      status = 1;
    }
  }
  return status;
}
