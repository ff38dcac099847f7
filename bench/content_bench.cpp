// Content store throughput: adding, labelling and listing many small files,
// each rate printed beside the floor measured in the same run (the renames
// and row inserts the same work needs at the least, in one transaction).
//
// usage: content_bench [FILES]   (default 10000)
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/trellis.h"

namespace fs = std::filesystem;

namespace {

class Timer {
 public:
  Timer() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

std::vector<std::string> makeFiles(const std::string& directory, int count) {
  fs::create_directories(directory);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%06d.txt", i);
    paths.push_back(directory + "/" + name);
    std::ofstream(paths.back(), std::ios::binary) << "small file " << i << "\n";
  }
  return paths;
}

std::vector<const char*> pointers(const std::vector<std::string>& strings) {
  std::vector<const char*> result;
  for (const std::string& text : strings) result.push_back(text.c_str());
  return result;
}

void configure(const std::string& root, const char* account) {
  trellis_configure(root.c_str(), account, (root + "/tmp").c_str(), 0, nullptr, 0, nullptr, 0,
                    nullptr, 0, 10000, 0);
}

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "content_bench: %s\n", what);
    std::exit(1);
  }
}

// The least the adding needs: each file renamed into the content folder and
// its row inserted, all in one transaction on a database with the same schema
// and indexes.
double floorSeconds(const std::string& root, int count) {
  configure(root, "floor");
  trellis_getOverallSize();  // creates the database with its schema
  const std::vector<std::string> sources = makeFiles(root + "/floor-incoming", count);
  fs::create_directories(root + "/floor/Inbox");
  sqlite3* db = nullptr;
  check(sqlite3_open((root + "/floor/.trellis").c_str(), &db) == SQLITE_OK, "cannot open floor db");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO files(id, path, name, extension, size, state, hash, ftime, "
                           "mtime, globaltime, localtime) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr) == SQLITE_OK,
        "cannot prepare the floor insert");
  Timer timer;
  sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    const std::string name = fs::path(sources[i]).filename().string();
    const std::string relative = "Inbox/" + name;
    check(std::rename(sources[i].c_str(), (root + "/floor/" + relative).c_str()) == 0,
          "rename failed");
    char id[40];
    std::snprintf(id, sizeof id, "%032d", i);
    sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, relative.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, "txt", -1, SQLITE_STATIC);
    for (int column = 5; column <= 11; ++column) sqlite3_bind_int64(insert, column, i);
    check(sqlite3_step(insert) == SQLITE_DONE, "floor insert failed");
    sqlite3_reset(insert);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "floor commit failed");
  const double seconds = timer.seconds();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds;
}

void report(const char* operation, int count, double seconds, double floorRate) {
  const double rate = count / seconds;
  std::printf("  %-44s %8.3f s %10.0f files/s %10.0f files/s %7.1f%%\n", operation, seconds, rate,
              floorRate, 100.0 * rate / floorRate);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  check(count > 0, "the file count must be positive");
  std::string pattern = (fs::temp_directory_path() / "trellis-bench-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "cannot make a scratch directory");
  const std::string root = pattern;

  const double floorRate = count / floorSeconds(root, count);
  std::printf("Content store, %d small files with distinct names (scratch root %s)\n", count,
              root.c_str());
  std::printf("Floor in this run: %d renames + %d inserts in one transaction: %.0f files/s\n\n",
              count, count, floorRate);
  std::printf("  %-44s %10s %18s %18s %8s\n", "operation", "time", "rate", "floor", "of floor");

  // All files in one trellis_addFiles call.
  configure(root, "many");
  {
    const std::vector<std::string> paths = makeFiles(root + "/incoming-many", count);
    std::vector<std::string> names, extensions(paths.size());
    for (const std::string& path : paths) names.push_back(fs::path(path).filename().string());
    auto p = pointers(paths), n = pointers(names), e = pointers(extensions);
    Timer timer;
    FileInfoArray added = trellis_addFiles(count, p.data(), count, n.data(), count, e.data());
    const double seconds = timer.seconds();
    check(added.count == count, "trellis_addFiles added fewer files");

    // Label them all into a folder and a tag: every copy moves.
    std::vector<std::string> ids;
    for (int32_t i = 0; i < added.count; ++i) ids.push_back(added.items[i].id);
    releaseFileInfoArray(added.count, added.items);
    report("trellis_addFiles (one call)", count, seconds, floorRate);

    const char* labels[] = {"Folder/Bench", "Tag/bench"};
    std::vector<StringArray> lists(ids.size(), StringArray{2, const_cast<char**>(labels)});
    auto i = pointers(ids);
    Timer labelling;
    trellis_setFilesLabels(count, i.data(), count, lists.data());
    const double labelSeconds = labelling.seconds();
    check(fs::exists(root + "/many/Bench/" + names.back()), "the copies did not move");
    report("trellis_setFilesLabels (into a folder)", count, labelSeconds, floorRate);

    Timer listing;
    FileInfoArray listed = trellis_listAllContentFilesMatching("Tag/bench", "", -1);
    const double listSeconds = listing.seconds();
    check(listed.count == count, "the listing missed files");
    releaseFileInfoArray(listed.count, listed.items);
    report("trellis_listAllContentFilesMatching", count, listSeconds, floorRate);

    Timer searching;
    listed = trellis_listAllContentFilesMatching("Tag/bench", "file-0000", -1);
    const double searchSeconds = searching.seconds();
    check(listed.count == std::min(count, 100), "the search missed files");
    releaseFileInfoArray(listed.count, listed.items);
    report("  the same, searching names", count, searchSeconds, floorRate);
  }

  // One trellis_addFile call (one transaction) per file.
  configure(root, "one");
  {
    const std::vector<std::string> paths = makeFiles(root + "/incoming-one", count);
    Timer timer;
    for (const std::string& path : paths) {
      char* id = trellis_addFile(path.c_str(), fs::path(path).filename().c_str(), "");
      check(id[0] != '\0', "trellis_addFile failed");
      releaseString(id);
    }
    report("trellis_addFile (one call per file)", count, timer.seconds(), floorRate);
  }

  std::printf(
      "\nEach call is one transaction: the one-call-per-file rate is bounded by a\n"
      "COMMIT per file, the others share one COMMIT like the floor.\n");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
