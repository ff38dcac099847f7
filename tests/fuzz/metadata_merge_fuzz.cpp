// The merge of an arbitrary UpdatedMetadataMessage into a small content
// store, made afresh for each input from a template.
//
// Input: one byte, then
//  - when it is even: the body of a metadata answer (type 1003). A body that
//    does not parse never reaches the merge, so it is not merged here either.
//  - when it is odd: a description of the message that mutation keeps valid:
//    each value is taken from a small set of ones that matter here (the
//    template's ids, names and folders, names that try to leave the folder,
//    stamps around the template's, sizes around the download limit and the
//    stored-value limit) or, for one choice in each set, from the input.
//
// The template holds Local files in two folders (one of them edited on disk
// since the store wrote it), Pending, Unloaded and Expired rows, label rows,
// a file in the content folder that no row names and a file beside the
// account's directory. Its ids are fixed, so the seeds can address them.
//
// Checked after every merge: PRAGMA integrity_check is "ok"; every row's
// path stays inside the content folder and nothing outside it changed; every
// Local row's file is there, holding the copy it held (a copy only goes when
// its row now waits for a new version, and an edited copy is kept as a new
// Local file then); no two Local rows share a copy; every file in the
// content folder is a Local row's copy, the database's, or the stray file,
// which is untouched.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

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
#include "fuzz/fuzz_target.h"
#include "sync/metadata_merge.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"

namespace fs = std::filesystem;
using trellisproto::proto::UpdatedMetadataFileInfoMessage;
using trellisproto::proto::UpdatedMetadataMessage;

namespace {

constexpr char kAccount[] = "acct";
constexpr int64_t kDownloadLimit = 1000;
constexpr int64_t kMaxOverallSize = int64_t{1} << 40;
// When the store last wrote every copy, and the copies' time on disk
// (except the edited one's).
constexpr int64_t kCopySeconds = 1'600'000'000;
constexpr int64_t kEditedSeconds = 1'600'000'500;
constexpr int64_t kRowStamp = 5000;
constexpr int64_t kRowMtime = 777000;
constexpr char kStrayFile[] = "Inbox/report - 1.pdf";
constexpr char kStrayContents[] = "dropped here by the user";
constexpr char kOutsideFile[] = "outside.txt";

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

const std::vector<TemplateRow>& templateRows() {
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

std::string copyContents(const std::string& id) { return "copy of " + id; }

void setModificationTime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  fuzzCheck(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0,
            "cannot set a copy's time");
}

void writeFile(const std::string& path, const std::string& contents) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  fuzzCheck(static_cast<bool>(out), "cannot write a file");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool isRegular(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool configureStore(const std::string& root) {
  return ContentStore::instance().configure(root, kAccount, root + "/tmp", {}, {}, {},
                                            kMaxOverallSize, kDownloadLimit);
}

// Every entry below `root`, relative, with a file's contents, outside the
// subtree `skip` (relative).
std::map<std::string, std::string> listOutside(const std::string& root, const std::string& skip) {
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
// input works on.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "trellis-fuzz-merge-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base_ = pattern;
    buildTemplate();
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  std::string templateRoot() const { return base_ + "/template"; }
  std::string workRoot() const { return base_ + "/work"; }
  std::string workDbDir() const { return workRoot() + "/" + kAccount; }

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
  }

  std::string base_;
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

struct Row {
  std::string id;
  std::string path;
  int state = 0;
};

class Checker {
 public:
  explicit Checker(const std::string& databasePath) {
    fuzzCheck(
        sqlite3_open_v2(databasePath.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
        "cannot open the merged database");
  }
  ~Checker() { sqlite3_close(db_); }

  std::string integrity() {
    std::string result;
    query("PRAGMA integrity_check", [&](sqlite3_stmt* s) { result += text(s, 0); });
    return result;
  }
  std::vector<Row> files() {
    std::vector<Row> rows;
    query("SELECT id, path, state FROM files", [&](sqlite3_stmt* s) {
      rows.push_back({text(s, 0), text(s, 1), sqlite3_column_int(s, 2)});
    });
    return rows;
  }

 private:
  template <typename F>
  void query(const char* sql, F onRow) {
    sqlite3_stmt* statement = nullptr;
    fuzzCheck(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK,
              "cannot query the merged database");
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) onRow(statement);
    sqlite3_finalize(statement);
    fuzzCheck(rc == SQLITE_DONE, "a query of the merged database failed");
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
bool staysInside(const std::string& path) {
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

bool isDatabaseFile(const std::string& relative) {
  return relative.rfind(".trellis", 0) == 0 && relative.find('/') == std::string::npos;
}

void checkMergedStore(const std::map<std::string, std::string>& outsideBefore) {
  const Scratch& s = scratch();
  const std::string dbDir = s.workDbDir();
  Checker checker(dbDir + "/.trellis");
  fuzzCheck(checker.integrity() == "ok", "PRAGMA integrity_check is not ok");

  std::map<std::string, std::string> localCopies;  // relative path -> id
  std::map<std::string, Row> byId;
  for (const Row& row : checker.files()) {
    byId[row.id] = row;
    if (!row.path.empty())
      fuzzCheck(staysInside(row.path), "a row's path leaves the content folder");
    if (row.state != static_cast<int>(FileState::Local)) continue;
    fuzzCheck(!row.path.empty() && isRegular(dbDir + "/" + row.path),
              "a Local row's file is missing");
    fuzzCheck(localCopies.emplace(row.path, row.id).second, "two Local rows share one copy");
  }

  std::set<std::string> contentsOfLocalCopies;
  for (const auto& [path, id] : localCopies)
    contentsOfLocalCopies.insert(readFile(dbDir + "/" + path));
  for (const TemplateRow& original : templateRows()) {
    if (!original.hasCopy) continue;
    const auto found = byId.find(original.id);
    fuzzCheck(found != byId.end(), "a Local row disappeared");
    const Row& row = found->second;
    if (row.state == static_cast<int>(FileState::Local)) {
      fuzzCheck(readFile(dbDir + "/" + row.path) == copyContents(original.id),
                "a Local row's file holds another copy");
    } else {
      fuzzCheck(row.state == static_cast<int>(FileState::Pending) ||
                    row.state == static_cast<int>(FileState::Unloaded),
                "a Local file left the Local state other than for a new version");
      if (original.edited) {
        fuzzCheck(contentsOfLocalCopies.count(copyContents(original.id)) == 1,
                  "an edited copy was deleted");
      }
    }
  }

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
  fuzzCheck(listOutside(s.workRoot(), kAccount) == outsideBefore,
            "something outside the content folder changed");
}

// --- The described form of a message

constexpr uint64_t kStoredValueLimit = uint64_t{1} << 62;

// One of `choices` picked by a byte, or a string of the input for a byte past
// them.
std::string pickText(FuzzInput& input, const std::vector<std::string>& choices) {
  const uint8_t choice = input.byte();
  if (choice < 2 * choices.size()) return choices[choice % choices.size()];
  return input.bytes(input.byte() % 64);
}

uint64_t pickNumber(FuzzInput& input, const std::vector<uint64_t>& choices) {
  const uint8_t choice = input.byte();
  if (choice < 2 * choices.size()) return choices[choice % choices.size()];
  return input.u64();
}

const std::vector<std::string>& fileIds() {
  static const std::vector<std::string> ids = {"L1", "L2", "L3", "L4", "L5", "P1",
                                               "U1", "E1", "N1", "N2", ""};
  return ids;
}

const std::vector<std::string>& names() {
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

const std::vector<std::string>& extensions() {
  static const std::vector<std::string> extensions = {
      "pdf", "txt", "", "doc", "/", "..", std::string(260, 'e')};
  return extensions;
}

const std::vector<std::string>& labelTexts() {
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

UpdatedMetadataMessage describedMessage(FuzzInput& input) {
  UpdatedMetadataMessage message;
  message.set_database_id(pickText(input, {"PEERDATABASE", "OTHERPEER"}));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  UpdatedMetadataMessage message;
  if (input.byte() % 2 == 1) {
    message = describedMessage(input);
  } else {
    const std::string body = input.rest();
    if (!trellisproto::parseFromString(message, body)) return 0;
  }
  const Scratch& s = scratch();
  s.freshWorkRoot();
  const std::map<std::string, std::string> outsideBefore = listOutside(s.workRoot(), kAccount);
  fuzzCheck(configureStore(s.workRoot()), "cannot configure the work store");
  mergeUpdatedMetadata(ContentStore::instance(), message);
  checkMergedStore(outsideBefore);
  return 0;
}

// --- Seeds

namespace {

struct Element {
  std::string id;
  std::string name;
  std::string extension;
  uint64_t size = 11;
  uint64_t mtime = kRowMtime;
  uint64_t globaltime = kRowStamp + 1000;
  bool expired = false;
  std::vector<std::string> labels = {"Folder/Inbox"};
};

void add(UpdatedMetadataMessage& message, const Element& e) {
  UpdatedMetadataFileInfoMessage* file = message.add_files();
  file->set_id(e.id);
  file->set_name(e.name);
  file->set_extension(e.extension);
  file->set_size(e.size);
  file->set_ftime(123000);
  file->set_mtime(e.mtime);
  file->set_globaltime(e.globaltime);
  file->set_expired(e.expired);
  for (const std::string& label : e.labels) file->add_labels(label);
}

void addLabel(UpdatedMetadataMessage& message, const std::string& id, const std::string& label,
              bool active, uint64_t globaltime) {
  auto* element = message.add_labels();
  element->set_id(id);
  element->set_label(label);
  element->set_active(active);
  element->set_globaltime(globaltime);
}

UpdatedMetadataMessage answer() {
  UpdatedMetadataMessage message;
  message.set_database_id("PEERDATABASE");
  message.set_time(1'700'000'000'000ull);
  return message;
}

// The even mode byte, then the body.
std::string serialized(const UpdatedMetadataMessage& message) {
  std::string bytes;
  trellisproto::serializeToString(message, &bytes);
  return std::string(1, '\0') + bytes;
}

}  // namespace

void writeFuzzSeeds(FuzzSeedSink& seeds) {
  seeds.add("empty", serialized(answer()));

  UpdatedMetadataMessage fresh = answer();
  add(fresh, {"N1", "new.txt", "txt", 100});
  add(fresh, {"N2", "huge.iso", "iso", 5000, kRowMtime, 9000, false, {"Folder/Work"}});
  add(fresh, {"N3", "gone.txt", "txt", 10, kRowMtime, 9000, true, {"Tag/red"}});
  add(fresh, {"N4", "", "", 0, kRowMtime, 9000, false, {}});
  seeds.add("new-files", serialized(fresh));

  UpdatedMetadataMessage hostile = answer();
  add(hostile, {"H1", "..", "", 1, 1, 9000, false, {"Folder/../../escape"}});
  add(hostile, {"H2", "../../etc/passwd", "", 1, 1, 9000, false, {"Folder/.trellis"}});
  add(hostile, {"H3", ".trellis", "", 1, 1, 9000, false, {"Folder//", "Folder/"}});
  add(hostile, {"H4", "a/b\\c", "x/y", 1, 1, 9000, false, {"Folder/a\\..\\..\\b"}});
  add(hostile, {"H5",
                std::string(300, 'n'),
                std::string(300, 'e'),
                1,
                1,
                9000,
                false,
                {"Folder/" + std::string(300, 'd')}});
  add(hostile, {"L1", "../outside", "txt", 11, kRowMtime, 9000, false, {"Folder/../.."}});
  seeds.add("hostile-names", serialized(hostile));

  UpdatedMetadataMessage moves = answer();
  add(moves, {"L1", "report.pdf", "pdf", 11, kRowMtime, 9000, false, {"Folder/Work"}});
  add(moves, {"L2", "report.pdf", "pdf", 11, kRowMtime, 9000, false, {"Folder/Inbox"}});
  add(moves, {"L4", "notes - 1.", "", 11, kRowMtime, 9000, false, {"Folder/Inbox"}});
  add(moves, {"L5", "report.pdf", "pdf", 11, kRowMtime, 9000, false, {"Folder/Inbox"}});
  seeds.add("renames-and-moves", serialized(moves));

  UpdatedMetadataMessage versions = answer();
  add(versions, {"L1", "report.pdf", "pdf", 12, kRowMtime + 1, 9000});
  add(versions, {"L3", "draft.doc", "doc", 12, kRowMtime + 1, 9000});
  add(versions, {"L1", "report.pdf", "pdf", 5000, kRowMtime + 2, 9500});
  add(versions, {"E1", "old.txt", "txt", 20, kRowMtime, 9000});
  add(versions, {"P1", "wanted.txt", "txt", 5000, kRowMtime, 9000});
  add(versions, {"U1", "big.iso", "iso", 10, kRowMtime, 9000});
  add(versions, {"L2", "notes.txt", "txt", 11, kRowMtime, 4000, false, {"Folder/Inbox"}});
  seeds.add("new-versions", serialized(versions));

  UpdatedMetadataMessage labels = answer();
  addLabel(labels, "LB1", "Folder/Renamed", true, 9000);
  addLabel(labels, "LB2", "Tag/red", false, 9000);
  addLabel(labels, "LB3", "Folder/Work/Deep", false, 10);
  addLabel(labels, "LB9", "Tag/new", true, 0);
  addLabel(labels, "LB9", "Tag/newer", true, 9000);
  seeds.add("labels", serialized(labels));

  UpdatedMetadataMessage range = answer();
  add(range, {"R1", "r.txt", "txt", uint64_t{1} << 62});
  add(range, {"L1", "report.pdf", "pdf", 11, uint64_t{1} << 63, 9000});
  add(range, {"L2", "notes.txt", "txt", 11, kRowMtime, ~uint64_t{0}});
  addLabel(range, "LB1", "Folder/Work", true, uint64_t{1} << 62);
  seeds.add("out-of-range", serialized(range));

  // Described messages: mode byte, database id, time, files, then per file
  // id, name, extension, size, ftime, mtime, globaltime, expired, labels.
  seeds.add("described-rename-and-new-version",
            std::string("\x01\x00\x00\x02"
                        "\x00\x06\x00\x01\x00\x00\x03\x00\x01\x00"
                        "\x02\x02\x02\x01\x00\x01\x03\x00\x01\x00\x00",
                        25));
}
