// The small content store that the targets which write to a store work on:
// a template made once per process and copied afresh for each input, a
// read-only look into the copy, and the described form of a metadata answer
// whose values are the ones that matter to that store. Header-only; used by
// one target per program.
//
// The template holds Local files in two folders (one of them edited on disk
// since the store wrote it), Pending, Unloaded and Expired rows, label rows,
// a file in the content folder that no row names and a file beside the
// account's directory. Its ids are fixed, so the seeds can address them.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "content/content_store.h"
#include "content/database.h"
#include "content/file_rows.h"
#include "content/stored_values.h"
#include "fuzz/fuzz_target.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"

namespace fuzzstore {

namespace fs = std::filesystem;
using trellisproto::proto::UpdatedMetadataFileInfoMessage;
using trellisproto::proto::UpdatedMetadataMessage;

inline constexpr char kAccount[] = "acct";
inline constexpr int64_t kDownloadLimit = 1000;
inline constexpr int64_t kMaxOverallSize = int64_t{1} << 40;
// When the store last wrote every copy, and the copies' time on disk
// (except the edited one's).
inline constexpr int64_t kCopySeconds = 1'600'000'000;
inline constexpr int64_t kEditedSeconds = 1'600'000'500;
inline constexpr int64_t kRowStamp = 5000;
inline constexpr int64_t kRowMtime = 777000;
inline constexpr char kStrayFile[] = "Inbox/report - 1.pdf";
inline constexpr char kStrayContents[] = "dropped here by the user";
inline constexpr char kOutsideFile[] = "outside.txt";

struct TemplateRow {
  const char* id;
  FileState state;
  const char* path;  // relative to the account's directory; "" for none
  const char* name;
  const char* extension;
  int64_t size;
  std::vector<std::string> labels;
  bool hasCopy;
  bool edited;  // the copy changed on disk since the store wrote it
};

inline const std::vector<TemplateRow>& templateRows() {
  static const std::vector<TemplateRow> rows = {
      {"L1",
       FileState::Local,
       "Inbox/report.pdf",
       "report.pdf",
       "pdf",
       11,
       {"Folder/Inbox"},
       true,
       false},
      {"L2",
       FileState::Local,
       "Work/notes.txt",
       "notes.txt",
       "txt",
       11,
       {"Folder/Work", "Tag/red"},
       true,
       false},
      {"L3",
       FileState::Local,
       "Inbox/draft.doc",
       "draft.doc",
       "doc",
       11,
       {"Folder/Inbox"},
       true,
       true},
      {"L4",
       FileState::Local,
       "Work/Deep/data.bin",
       "data.bin",
       "bin",
       11,
       {"Folder/Work", "Folder/Work/Deep"},
       true,
       false},
      {"L5", FileState::Local, "Inbox/notes - 1.", "", "", 11, {"Folder/Inbox"}, true, false},
      {"P1", FileState::Pending, "", "wanted.txt", "txt", 500, {"Folder/Inbox"}, false, false},
      {"U1",
       FileState::Unloaded,
       "Work/big.iso",
       "big.iso",
       "iso",
       5000,
       {"Folder/Work"},
       false,
       false},
      {"E1",
       FileState::Expired,
       "",
       "old.txt",
       "txt",
       20,
       {"Folder/Inbox", "Tag/red"},
       false,
       false},
  };
  return rows;
}

inline std::string copyContents(const std::string& id) { return "copy of " + id; }

inline void setModificationTime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  fuzzCheck(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0,
            "cannot set a copy's time");
}

inline void writeFile(const std::string& path, const std::string& contents) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  fuzzCheck(static_cast<bool>(out), "cannot write a file");
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool isRegular(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

inline bool configureStore(const std::string& root) {
  return ContentStore::instance().configure(root, kAccount, root + "/tmp", {}, {}, {},
                                            kMaxOverallSize, kDownloadLimit);
}

// Every entry below `root`, relative, with a file's contents, outside the
// subtree `skip` (relative).
inline std::map<std::string, std::string> listOutside(const std::string& root,
                                                      const std::string& skip) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (relative == skip) {
      it.disable_recursion_pending();
      continue;
    }
    entries[relative] = isRegular(it->path().string()) ? readFile(it->path().string()) : "<dir>";
  }
  return entries;
}

// The scratch directories of this process: the template, and the store each
// input works on, in a directory named after `prefix`.
class Scratch {
 public:
  explicit Scratch(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base_ = pattern;
    buildTemplate();
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string base() const { return base_; }
  std::string templateRoot() const { return base_ + "/template"; }
  std::string workRoot() const { return base_ + "/work"; }
  std::string workDbDir() const { return workRoot() + "/" + kAccount; }
  const std::string& databaseId() const { return databaseId_; }

  // A fresh copy of the template as the work root, copies' times included.
  void freshWorkRoot() const {
    std::error_code error;
    fs::remove_all(workRoot(), error);
    fs::copy(templateRoot(), workRoot(), fs::copy_options::recursive, error);
    fuzzCheck(!error, "cannot copy the template store");
    const std::string dbDir = workDbDir();
    for (const TemplateRow& row : templateRows()) {
      if (row.hasCopy) {
        setModificationTime(dbDir + "/" + row.path, row.edited ? kEditedSeconds : kCopySeconds);
      }
    }
  }

 private:
  void buildTemplate() {
    const std::string root = templateRoot();
    fuzzCheck(configureStore(root), "cannot configure the template store");
    ContentStore& store = ContentStore::instance();
    fuzzCheck(store.ensureDatabase(), "cannot create the template database");
    const std::string dbDir = store.dbDir();
    Database db = store.openDatabase();
    int64_t overall = 0;
    for (const TemplateRow& row : templateRows()) {
      Statement insert(db,
                       "INSERT INTO files(id, path, name, extension, size, state, hash, ftime, "
                       "mtime, localmtime, globaltime, localtime) "
                       "VALUES(?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?)");
      insert.bind(1, row.id)
          .bind(2, row.path)
          .bind(3, row.name)
          .bind(4, row.extension)
          .bind(5, row.size)
          .bind(6, static_cast<int32_t>(row.state))
          .bind(7, int64_t{123000})
          .bind(8, kRowMtime)
          .bind(9, kCopySeconds * 1000)
          .bind(10, kRowStamp)
          .bind(11, kRowStamp);
      insert.run();
      for (const std::string& label : row.labels) {
        Statement link(db, "INSERT INTO filelabels(id, label) VALUES(?, ?)");
        link.bind(1, row.id).bind(2, label);
        link.run();
      }
      if (row.hasCopy) writeFile(dbDir + "/" + row.path, copyContents(row.id));
      if (row.state == FileState::Local || row.state == FileState::Pending) overall += row.size;
    }
    for (const auto& [id, label] : std::vector<std::pair<const char*, const char*>>{
             {"LB1", "Folder/Work"}, {"LB2", "Tag/red"}, {"LB3", "Folder/Work/Deep"}}) {
      Statement insert(
          db, "INSERT INTO labels(id, label, state, globaltime, localtime) VALUES(?, ?, 1, ?, ?)");
      insert.bind(1, id).bind(2, label).bind(3, kRowStamp).bind(4, kRowStamp);
      insert.run();
    }
    writeOverallSize(db, overall);
    writeFile(dbDir + "/" + kStrayFile, kStrayContents);
    writeFile(root + "/" + kOutsideFile, "not the store's");
    databaseId_ = store.databaseId();
  }

  std::string base_;
  std::string databaseId_;
};

struct Row {
  std::string id;
  std::string path;
  int state = 0;
  int64_t localmtime = 0;
};

// A read-only connection of its own to a store's database.
class Checker {
 public:
  explicit Checker(const std::string& databasePath) {
    fuzzCheck(
        sqlite3_open_v2(databasePath.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
        "cannot open the store's database");
  }
  ~Checker() { sqlite3_close(db_); }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  std::string integrity() {
    std::string result;
    query("PRAGMA integrity_check", [&](sqlite3_stmt* s) { result += text(s, 0); });
    return result;
  }
  std::vector<Row> files() {
    std::vector<Row> rows;
    query("SELECT id, path, state, localmtime FROM files", [&](sqlite3_stmt* s) {
      rows.push_back(
          {text(s, 0), text(s, 1), sqlite3_column_int(s, 2), sqlite3_column_int64(s, 3)});
    });
    return rows;
  }

 private:
  template <typename F>
  void query(const char* sql, F onRow) {
    sqlite3_stmt* statement = nullptr;
    fuzzCheck(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK,
              "cannot query the store's database");
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) onRow(statement);
    sqlite3_finalize(statement);
    fuzzCheck(rc == SQLITE_DONE, "a query of the store's database failed");
  }
  // The whole text: ids and names from a peer may hold NUL bytes.
  static std::string text(sqlite3_stmt* statement, int column) {
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (value == nullptr) return std::string();
    return std::string(value, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
  }

  sqlite3* db_ = nullptr;
};

// A stored path that names a place inside the account's directory: relative,
// without empty, "." or ".." components.
inline bool staysInside(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

inline bool isDatabaseFile(const std::string& relative) {
  return relative.rfind(".trellis", 0) == 0 && relative.find('/') == std::string::npos;
}

// Every file in the content folder `dbDir` is one of `localCopies`
// (relative paths), the database's, or the stray file, which is untouched.
inline void checkContentFolder(const std::string& dbDir, const std::set<std::string>& localCopies) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dbDir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = fs::relative(it->path(), dbDir).string();
    if (!isRegular(it->path().string()) || isDatabaseFile(relative)) continue;
    if (relative == kStrayFile) {
      fuzzCheck(readFile(it->path().string()) == kStrayContents, "the stray file was changed");
      continue;
    }
    fuzzCheck(localCopies.count(relative) == 1, "a file in the content folder belongs to no row");
  }
  fuzzCheck(isRegular(dbDir + "/" + kStrayFile), "the stray file is gone");
}

// --- Values that matter to the template, and the described form of a
// metadata answer built from them

// One of `choices` picked by a byte, or a string of the input for a byte past
// them.
inline std::string pickText(FuzzInput& input, const std::vector<std::string>& choices) {
  const uint8_t choice = input.byte();
  if (choice < 2 * choices.size()) return choices[choice % choices.size()];
  return input.bytes(input.byte() % 64);
}

inline uint64_t pickNumber(FuzzInput& input, const std::vector<uint64_t>& choices) {
  const uint8_t choice = input.byte();
  if (choice < 2 * choices.size()) return choices[choice % choices.size()];
  return input.u64();
}

inline const std::vector<std::string>& fileIds() {
  static const std::vector<std::string> ids = {"L1", "L2", "L3", "L4", "L5", "P1",
                                               "U1", "E1", "N1", "N2", ""};
  return ids;
}

inline const std::vector<std::string>& names() {
  static const std::vector<std::string> names = {"report.pdf",
                                                 "notes.txt",
                                                 "draft.doc",
                                                 "data.bin",
                                                 "",
                                                 "big.iso",
                                                 "report - 1.pdf",
                                                 "notes - 1.",
                                                 "..",
                                                 ".",
                                                 ".trellis",
                                                 ".trellis-trash-L1",
                                                 "../outside.txt",
                                                 "a/b",
                                                 "a\\b",
                                                 std::string("a\0b", 3),
                                                 std::string(255, 'n'),
                                                 std::string(251, 'n') + ".pdf",
                                                 std::string(260, 'n')};
  return names;
}

inline const std::vector<std::string>& extensions() {
  static const std::vector<std::string> extensions = {
      "pdf", "txt", "", "doc", "/", "..", std::string(260, 'e')};
  return extensions;
}

inline const std::vector<std::string>& labelTexts() {
  static const std::vector<std::string> labels = {"Folder/Inbox",
                                                  "Folder/Work",
                                                  "Folder/Work/Deep",
                                                  "Tag/red",
                                                  "Folder/Trash",
                                                  "Folder/../..",
                                                  "Folder/.trellis",
                                                  "Folder/",
                                                  "Folder//x",
                                                  "",
                                                  "Folder/a\\..\\..",
                                                  "Folder/Work/",
                                                  "Folder/Inbox/report.pdf",
                                                  "Folder/.trellis-trash-L1",
                                                  "Folder/" + std::string(300, 'd')};
  return labels;
}

// A metadata answer whose every value is picked from the sets above (or, for
// one choice in each set, taken from the input): database id, time, up to 7
// files (id, name, extension, size, ftime, mtime, globaltime, expired, up to
// 3 labels) and up to 3 label rows.
inline UpdatedMetadataMessage describedMessage(FuzzInput& input,
                                               const std::vector<std::string>& databaseIds) {
  UpdatedMetadataMessage message;
  message.set_database_id(pickText(input, databaseIds));
  message.set_time(pickNumber(input, {1'700'000'000'000ull, 0}));
  const std::vector<uint64_t> stamps = {
      kRowStamp - 1,     kRowStamp, kRowStamp + 1, kRowStamp + 1000, kStoredValueLimit - 1,
      kStoredValueLimit, 0};
  const int files = input.byte() % 8;
  for (int i = 0; i < files; ++i) {
    UpdatedMetadataFileInfoMessage* file = message.add_files();
    file->set_id(pickText(input, fileIds()));
    file->set_name(pickText(input, names()));
    file->set_extension(pickText(input, extensions()));
    file->set_size(pickNumber(input, {0, 11, kDownloadLimit, kDownloadLimit + 1,
                                      kStoredValueLimit - 1, kStoredValueLimit}));
    file->set_ftime(pickNumber(input, {123000, ~uint64_t{0}}));
    file->set_mtime(pickNumber(input, {kRowMtime, kRowMtime + 1, 0, kStoredValueLimit}));
    file->set_globaltime(pickNumber(input, stamps));
    file->set_expired(input.flag());
    const int labels = input.byte() % 4;
    for (int j = 0; j < labels; ++j) file->add_labels(pickText(input, labelTexts()));
  }
  const int labels = input.byte() % 4;
  for (int i = 0; i < labels; ++i) {
    auto* label = message.add_labels();
    label->set_id(pickText(input, {"LB1", "LB2", "LB3", "LB9", ""}));
    label->set_label(pickText(input, labelTexts()));
    label->set_active(input.flag());
    label->set_globaltime(pickNumber(input, stamps));
  }
  return message;
}

}  // namespace fuzzstore
