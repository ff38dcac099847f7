/*
 * Reads a store's database rows and disk files into one StoreState, then turns that state into
 * sorted text lines or a list of broken rules. In readStoreState the database comes before the
 * folder walk, because reading it may make SQLite remove a journal. describe and checkInvariants
 * work on the finished state alone and never touch the disk. diffLines takes two results of
 * describe and relies on their sort order. A database that can't be read becomes text in the state
 * instead of an exception, so the disk half is still collected.
 */
#include "crash/store_state.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace crash {
namespace {

constexpr char kDatabaseName[] = ".trellis";
constexpr char kChangeJournalFile[] = ".trellis-changes";
constexpr char kTempDirectory[] = "tmp";

// Owns one SQLite handle for its lifetime. Copying is off because two owners would close the same
// handle twice.
class Connection {
 public:
  explicit Connection(const std::string& path) {
    // Write access lets SQLite roll back a journal, which a read-only connection can't do. Without
    // the create flag a missing database is an error, not a new empty file.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and the destructor doesn't run
      // after a throw from here, so it is closed by hand. The message is copied first because its
      // memory belongs to the connection.
      const std::string message = sqlite3_errmsg(db_);
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path + ": " + message);
    }
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::vector<std::vector<std::string>> rows(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db_));
    }
    std::vector<std::vector<std::string>> result;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        // The text is fetched before its byte count, as converting a number to text is what sets
        // that length.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        row.emplace_back(
            text != nullptr
                ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, i)))
                : "NULL");
      }
      result.push_back(std::move(row));
    }
    // Finalized before the throw, since an open statement would keep sqlite3_close from closing
    // the handle. The error message of the failed step is still there afterwards.
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db_));
    return result;
  }

 private:
  sqlite3* db_ = nullptr;
};

// NULL and 0 both come out as 0. Text that doesn't start with a number makes stoll throw, which
// readStoreState records as the state's error.
int64_t number(const std::string& text) { return text == "NULL" ? 0 : std::stoll(text); }

std::string readContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void readDatabase(const std::string& path, StoreState& state) {
  Connection db(path);
  // A sound database gives the single row "ok"; otherwise only the first problem is kept.
  state.integrity = db.rows("PRAGMA integrity_check").at(0).at(0);
  for (const auto& row :
       db.rows("SELECT id, path, name, extension, size, state, hash, ftime, mtime, localmtime, "
               "globaltime, localtime FROM files ORDER BY rowid")) {
    FileRowState file;
    file.id = row[0];
    file.path = row[1];
    file.name = row[2];
    file.extension = row[3];
    file.size = number(row[4]);
    file.state = number(row[5]);
    file.hash = number(row[6]);
    file.ftime = number(row[7]);
    file.mtime = number(row[8]);
    file.localmtime = row[9];
    file.globaltime = number(row[10]);
    file.localtime = number(row[11]);
    state.files.push_back(std::move(file));
  }
  // The pointers lead into state.files, so that vector must not grow from here on.
  std::map<std::string, FileRowState*> byId;
  for (FileRowState& file : state.files) byId[file.id] = &file;
  for (const auto& row : db.rows("SELECT id, label FROM filelabels ORDER BY rowid")) {
    const auto file = byId.find(row[0]);
    if (file != byId.end()) {
      file->second->labels.push_back(row[1]);
    } else {
      // A label whose file row is gone is kept as a row of its own, so that it still shows up in a
      // comparison.
      state.otherRows.push_back("filelabel " + row[0] + " " + row[1]);
    }
  }
  for (const auto& row : db.rows("SELECT id, label, state, globaltime, localtime FROM labels")) {
    // The id stands before the first tab; idsOf and describe cut the text there.
    state.labels.push_back(row[0] + "\t" + row[1] + "\t" + row[2] + "\t" + row[3] + "\t" + row[4]);
  }
  for (const auto& row : db.rows("SELECT id FROM id")) state.otherRows.push_back("id " + row[0]);
  for (const auto& row : db.rows("SELECT size FROM overallsize")) {
    state.otherRows.push_back("overallsize " + row[0]);
  }
  for (const auto& row : db.rows("SELECT corbelanid, synctime FROM synclog")) {
    state.otherRows.push_back("synclog " + row[0] + " " + row[1]);
  }
}

// Keeps a value on one line and unambiguous: a real newline becomes \n, while a backslash followed
// by n in the text becomes \\n.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

StoreState readStoreState(const std::string& root, const std::string& account) {
  StoreState state;
  const std::string databasePath = root + "/" + account + "/" + kDatabaseName;
  try {
    if (fs::exists(databasePath)) readDatabase(databasePath, state);
  } catch (const std::exception& e) {
    // Rows read before the failure stay in the state. If the integrity check never ran, its text
    // is empty and checkInvariants reports that as well.
    state.error = e.what();
  }
  // After the database was opened: a journal SQLite rolled back is gone.
  const fs::path databaseFile(databasePath);
  const fs::path databaseJournal(databasePath + "-journal");
  const fs::path changeJournal = fs::path(root) / account / kChangeJournalFile;
  const fs::path tempDirectory = fs::path(root) / kTempDirectory;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Only the temporary directory directly under the root is skipped; one of the same name deeper
    // down is walked like any other.
    if (it->path() == tempDirectory) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() && !it->is_symlink()) continue;
    // The database and SQLite's journal beside it are SQLite's to keep
    // consistent; what they hold is read through SQLite above.
    if (it->path() == databaseFile || it->path() == databaseJournal) continue;
    struct stat st;
    // lstat describes a symlink itself, not its target, so a dangling link is recorded too.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The change journal stays between operations; empty, it holds nothing.
    if (it->path() == changeJournal && S_ISREG(st.st_mode) && st.st_size == 0) continue;
    DiskFile file;
    file.size = st.st_size;
    file.mtime = st.st_mtim.tv_sec;
    file.contents = S_ISREG(st.st_mode) ? readContents(it->path()) : "(not a regular file)";
    state.disk[fs::relative(it->path(), root).string()] = std::move(file);
  }
  return state;
}

std::set<std::string> idsOf(const StoreState& state) {
  std::set<std::string> ids;
  for (const FileRowState& file : state.files) ids.insert(file.id);
  for (const std::string& label : state.labels) ids.insert(label.substr(0, label.find('\t')));
  return ids;
}

std::vector<std::string> describe(const StoreState& state, const std::set<std::string>& knownIds) {
  std::vector<std::string> lines;
  // A new row with a random id becomes "*", so two runs that add the same row give the same line.
  const auto idText = [&](const std::string& id) { return knownIds.count(id) ? id : "*"; };
  lines.push_back("integrity " + state.integrity + (state.error.empty() ? "" : " " + state.error));
  for (const FileRowState& file : state.files) {
    std::ostringstream line;
    line << "file " << idText(file.id) << " path=" << quoted(file.path)
         << " name=" << quoted(file.name) << " ext=" << quoted(file.extension)
         << " size=" << file.size << " state=" << file.state << " hash=" << file.hash
         << " ftime=" << file.ftime << " mtime=" << file.mtime << " localmtime=" << file.localmtime
         << " globaltime=" << file.globaltime << " localtime=" << file.localtime << " labels=[";
    for (size_t i = 0; i < file.labels.size(); ++i)
      line << (i ? "," : "") << quoted(file.labels[i]);
    line << "]";
    lines.push_back(line.str());
  }
  for (const std::string& label : state.labels) {
    const size_t tab = label.find('\t');
    lines.push_back("label " + idText(label.substr(0, tab)) + label.substr(tab));
  }
  for (const std::string& row : state.otherRows) lines.push_back(row);
  for (const auto& [path, file] : state.disk) {
    std::ostringstream line;
    line << "disk " << quoted(path) << " size=" << file.size << " mtime=" << file.mtime
         << " contents=" << quoted(file.contents);
    lines.push_back(line.str());
  }
  // set_difference in diffLines needs both inputs sorted, and the order of rows and files no
  // longer matters.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> checkInvariants(const StoreState& state, const std::string& account,
                                         const std::set<std::string>& dropped) {
  std::vector<std::string> faults;
  if (!state.error.empty()) faults.push_back("database unreadable: " + state.error);
  if (state.integrity != "ok") faults.push_back("integrity_check: " + state.integrity);
  const std::string prefix = account + "/";
  std::set<std::string> localCopies;
  for (const FileRowState& file : state.files) {
    if (file.state != 1) continue;
    const std::string path = prefix + file.path;
    // Noted before the checks below, so a copy of the wrong size gives one fault and isn't also
    // reported as a file without a row.
    localCopies.insert(path);
    const auto disk = state.disk.find(path);
    if (file.path.empty() || disk == state.disk.end()) {
      faults.push_back("Local row " + file.id + " has no copy at " + quoted(file.path));
    } else if (disk->second.size != file.size) {
      faults.push_back("Local row " + file.id + ": copy of " + std::to_string(disk->second.size) +
                       " bytes, row says " + std::to_string(file.size));
    }
  }
  for (const auto& [path, file] : state.disk) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;  // outside the content folder
    const std::string inside = path.substr(prefix.size());
    // The 8 is the length of ".trellis". A change journal that isn't empty is caught here, and
    // `dropped` can't excuse it; "sub/.trellis-x" has a slash and goes on to the next check.
    if (inside.compare(0, 8, ".trellis") == 0 && inside.find('/') == std::string::npos) {
      faults.push_back("left beside the database: " + inside);
      continue;
    }
    if (localCopies.count(path) == 0 && dropped.count(inside) == 0) {
      faults.push_back("file no Local row names: " + quoted(inside));
    }
  }
  return faults;
}

// Repeated lines are counted: two equal lines expected and one found give one "-" line. Equal
// inputs give an empty text.
std::string diffLines(const std::vector<std::string>& expected,
                      const std::vector<std::string>& actual) {
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                      std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  std::string text;
  for (const std::string& line : missing) text += "  - " + line + "\n";
  for (const std::string& line : extra) text += "  + " + line + "\n";
  return text;
}

void copyTree(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = fs::path(to) / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      // The iterator yields a directory before its entries, so the parent exists by the time a
      // file is copied.
      fs::create_directories(target);
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
      // Set after the copy, which gives the target a fresh time; describe prints mtime, so a
      // changed one would count as a difference.
      fs::last_write_time(target, entry.last_write_time());
    }
  }
}

}  // namespace crash
