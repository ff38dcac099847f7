// trellis-host: a command-line host for libtrellis.so.
//
// It uses nothing of the library but api/trellis.h, the way a real host
// application does: every command configures the storage root and account,
// calls the exports, prints the results as tables and releases every record
// it was given.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/trellis.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kDefaultRoot[] = "trellis-data";
constexpr int64_t kMeteredSizeLimit = 10000;
// Without --quota the content folder may grow without bound.
constexpr int64_t kNoQuota = INT64_MAX;

struct Options {
  std::string root = kDefaultRoot;
  std::string account;
  std::vector<std::string> arguments;
  // Storage rules, given again on every run (the library keeps no
  // configuration of its own).
  std::vector<std::string> ageLabels;
  std::vector<int64_t> ageSeconds;
  std::vector<std::string> sizeLabels;
  int64_t maxOverallSize = kNoQuota;
  int64_t autoDownloadSizeLimit = 0;
};

// --- Owned copies of the library's records

struct File {
  std::string id, path, name, extension;
  bool isRemote = false;
  int64_t size = 0, ftime = 0;
};

File takeFileInfo(FileInfo info) {
  File file{info.id, info.path, info.name, info.extension, info.isRemote, info.size, info.ftime};
  releaseFileInfo(info);
  return file;
}

std::vector<File> takeFileInfoArray(FileInfoArray array) {
  std::vector<File> files;
  for (int32_t i = 0; i < array.count; ++i) {
    const FileInfo& info = array.items[i];
    files.push_back(
        {info.id, info.path, info.name, info.extension, info.isRemote, info.size, info.ftime});
  }
  releaseFileInfoArray(array.count, array.items);
  return files;
}

std::vector<std::string> takeStringArray(StringArray array) {
  std::vector<std::string> strings(array.items, array.items + array.count);
  releaseStringArray(array.count, array.items);
  return strings;
}

std::string takeString(char* text) {
  std::string copy = text != nullptr ? text : "";
  releaseString(text);
  return copy;
}

std::vector<const char*> pointers(const std::vector<std::string>& strings) {
  std::vector<const char*> result;
  for (const std::string& text : strings) result.push_back(text.c_str());
  return result;
}

// --- Output

class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  void print(std::ostream& out, const std::string& indent = "  ") const {
    if (rows_.empty()) {
      out << indent << "(none)\n";
      return;
    }
    std::vector<size_t> widths(headers_.size(), 0);
    for (size_t i = 0; i < headers_.size(); ++i) widths[i] = headers_[i].size();
    for (const auto& row : rows_) {
      for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
        widths[i] = std::max(widths[i], row[i].size());
      }
    }
    printRow(out, indent, headers_, widths);
    std::vector<std::string> rule;
    for (size_t width : widths) rule.push_back(std::string(width, '-'));
    printRow(out, indent, rule, widths);
    for (const auto& row : rows_) printRow(out, indent, row, widths);
  }

 private:
  static void printRow(std::ostream& out, const std::string& indent,
                       const std::vector<std::string>& row, const std::vector<size_t>& widths) {
    std::string line = indent;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << line << "\n";
  }

  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

std::string formatTime(int64_t milliseconds) {
  const time_t seconds = static_cast<time_t>(milliseconds / 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string shortId(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) : id; }

std::string displayPath(const std::string& path, const std::string& base) {
  if (path.empty()) return "(no copy here)";
  if (!base.empty() && path.compare(0, base.size() + 1, base + "/") == 0) {
    return path.substr(base.size() + 1);
  }
  return path;
}

void printFiles(const std::vector<File>& files, const std::string& base) {
  Table table({"id", "name", "ext", "bytes", "date (UTC)", "where", "path"});
  for (const File& file : files) {
    table.add({shortId(file.id), file.name.empty() ? "(unnamed)" : file.name, file.extension,
               std::to_string(file.size), formatTime(file.ftime), file.isRemote ? "remote" : "here",
               displayPath(file.path, base)});
  }
  table.print(std::cout);
}

void printTree(const std::string& directory) {
  std::vector<std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = fs::relative(it->path(), directory).string();
    if (relative.rfind(".trellis", 0) == 0) continue;
    entries.push_back(relative + (it->is_directory() ? "/" : ""));
  }
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) std::cout << "  " << entry << "\n";
}

// --- The session

std::string accountDirectory(const Options& options) {
  return options.root + "/" + (options.account.empty() ? "default" : options.account);
}

void configure(const Options& options) {
  const std::string temp = options.root + "/tmp";
  auto ageLabels = pointers(options.ageLabels), sizeLabels = pointers(options.sizeLabels);
  trellis_configure(options.root.c_str(), options.account.c_str(), temp.c_str(),
                    static_cast<int32_t>(ageLabels.size()), ageLabels.data(),
                    static_cast<int32_t>(options.ageSeconds.size()), options.ageSeconds.data(),
                    static_cast<int32_t>(sizeLabels.size()), sizeLabels.data(),
                    options.maxOverallSize, kMeteredSizeLimit, options.autoDownloadSizeLimit);
}

// Resolves a full id from the first characters the tables print.
std::string resolveId(const std::string& prefix) {
  if (prefix.size() == 32) return prefix;
  // Labelled files are the ones a host can list; look through every label.
  std::vector<std::string> labels = takeStringArray(trellis_getAllLabels());
  labels.push_back("Folder/Inbox");
  for (const std::string& label : labels) {
    for (const File& file :
         takeFileInfoArray(trellis_listAllContentFilesMatching(label.c_str(), "", -1))) {
      if (file.id.compare(0, prefix.size(), prefix) == 0) return file.id;
    }
  }
  return prefix;
}

int fail(const std::string& message) {
  std::cerr << "trellis-host: " << message << "\n";
  return 1;
}

// --- Commands

int cmdAdd(const Options& options) {
  const auto& a = options.arguments;
  if (a.empty() || a.size() > 3) return fail("usage: add PATH [NAME [EXTENSION]]");
  const std::string name = a.size() > 1 ? a[1] : fs::path(a[0]).filename().string();
  const std::string extension = a.size() > 2 ? a[2] : "";
  const std::string id = takeString(trellis_addFile(a[0].c_str(), name.c_str(), extension.c_str()));
  if (id.empty()) return fail("could not add " + a[0]);
  printFiles({takeFileInfo(trellis_getContentFileInfo(id.c_str()))}, accountDirectory(options));
  std::cout << "  id " << id << "\n";
  return 0;
}

int cmdAddMany(const Options& options) {
  const auto& paths = options.arguments;
  if (paths.empty()) return fail("usage: add-many PATH...");
  std::vector<std::string> names, extensions;
  for (const std::string& path : paths) {
    names.push_back(fs::path(path).filename().string());
    extensions.push_back("");
  }
  auto p = pointers(paths), n = pointers(names), e = pointers(extensions);
  const auto added = takeFileInfoArray(trellis_addFiles(static_cast<int32_t>(p.size()), p.data(),
                                                        static_cast<int32_t>(n.size()), n.data(),
                                                        static_cast<int32_t>(e.size()), e.data()));
  printFiles(added, accountDirectory(options));
  return added.size() == paths.size() ? 0 : fail("some files could not be added");
}

int cmdLabel(const Options& options) {
  const auto& a = options.arguments;
  if (a.empty()) return fail("usage: label ID LABEL...");
  const std::string id = resolveId(a[0]);
  const std::vector<std::string> labels(a.begin() + 1, a.end());
  auto l = pointers(labels);
  trellis_setLabels(id.c_str(), static_cast<int32_t>(l.size()), l.data());
  Table table({"labels of " + shortId(id)});
  for (const std::string& label : takeStringArray(trellis_getLabels(id.c_str())))
    table.add({label});
  table.print(std::cout);
  return 0;
}

int cmdTag(const Options& options, bool add) {
  const auto& a = options.arguments;
  if (a.size() < 2) return fail(std::string("usage: ") + (add ? "tag" : "untag") + " LABEL ID...");
  std::vector<std::string> ids;
  for (size_t i = 1; i < a.size(); ++i) ids.push_back(resolveId(a[i]));
  auto i = pointers(ids);
  if (add) {
    trellis_addLabel(static_cast<int32_t>(i.size()), i.data(), a[0].c_str());
  } else {
    trellis_removeLabel(static_cast<int32_t>(i.size()), i.data(), a[0].c_str());
  }
  std::vector<File> files;
  for (const std::string& id : ids)
    files.push_back(takeFileInfo(trellis_getContentFileInfo(id.c_str())));
  printFiles(files, accountDirectory(options));
  return 0;
}

int cmdList(const Options& options) {
  std::vector<std::string> a = options.arguments;
  int32_t maxCount = -1;
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "--max") {
      maxCount = static_cast<int32_t>(std::atoi(a[i + 1].c_str()));
      a.erase(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  if (a.empty() || a.size() > 2) return fail("usage: list LABEL [QUERY] [--max N]");
  const std::string query = a.size() > 1 ? a[1] : "";
  printFiles(
      takeFileInfoArray(trellis_listAllContentFilesMatching(a[0].c_str(), query.c_str(), maxCount)),
      accountDirectory(options));
  return 0;
}

int cmdShow(const Options& options) {
  if (options.arguments.size() != 1) return fail("usage: show ID");
  const std::string id = resolveId(options.arguments[0]);
  const File file = takeFileInfo(trellis_getContentFileInfo(id.c_str()));
  Table table({"field", "value"});
  table.add({"id", file.id});
  table.add({"name", file.name});
  table.add({"extension", file.extension});
  table.add({"path", file.path.empty() ? "(no copy here)" : file.path});
  table.add({"held here", file.isRemote ? "no" : "yes"});
  table.add({"bytes", std::to_string(file.size)});
  table.add({"date (UTC)", formatTime(file.ftime)});
  std::string labels;
  for (const std::string& label : takeStringArray(trellis_getLabels(id.c_str()))) {
    labels += (labels.empty() ? "" : ", ") + label;
  }
  table.add({"labels", labels.empty() ? "(none)" : labels});
  table.print(std::cout);
  return 0;
}

int cmdLabels(const Options& options) {
  if (options.arguments.empty()) {
    Table table({"active labels"});
    for (const std::string& label : takeStringArray(trellis_getAllLabels())) table.add({label});
    table.print(std::cout);
    return 0;
  }
  std::vector<std::string> ids;
  for (const std::string& id : options.arguments) ids.push_back(resolveId(id));
  auto i = pointers(ids);
  Table table({"most specific labels"});
  for (const std::string& label :
       takeStringArray(trellis_getSelectedLabelsFor(static_cast<int32_t>(i.size()), i.data()))) {
    table.add({label});
  }
  table.print(std::cout);
  return 0;
}

void printAllLabels() {
  Table table({"active labels"});
  for (const std::string& label : takeStringArray(trellis_getAllLabels())) table.add({label});
  table.print(std::cout);
}

int cmdCreateLabel(const Options& options) {
  if (options.arguments.empty()) return fail("usage: create-label LABEL...");
  auto l = pointers(options.arguments);
  trellis_createLabels(static_cast<int32_t>(l.size()), l.data());
  printAllLabels();
  return 0;
}

int cmdDeleteLabel(const Options& options) {
  if (options.arguments.size() != 1) return fail("usage: delete-label LABEL");
  trellis_deleteLabel(options.arguments[0].c_str());
  printAllLabels();
  return 0;
}

int cmdMoveLabel(const Options& options, bool rename) {
  if (options.arguments.size() != 2) {
    return fail(rename ? "usage: rename-label LABEL NEW-NAME" : "usage: move-label FROM TO");
  }
  const char* label = options.arguments[0].c_str();
  const char* target = options.arguments[1].c_str();
  if (rename) {
    trellis_renameLabel(label, target);
  } else {
    trellis_moveLabel(label, target);
  }
  printAllLabels();
  return 0;
}

int cmdRename(const Options& options) {
  const auto& a = options.arguments;
  if (a.size() < 2 || a.size() > 3) return fail("usage: rename ID NEW-NAME [EXT]");
  const std::string id = resolveId(a[0]);
  const std::string extension = a.size() > 2 ? a[2] : "";
  trellis_renameFile(id.c_str(), a[1].c_str(), extension.c_str());
  printFiles({takeFileInfo(trellis_getContentFileInfo(id.c_str()))}, accountDirectory(options));
  return 0;
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" (UTC) or milliseconds since 1970.
bool parseDate(const std::string& text, int64_t& milliseconds) {
  tm parts{};
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d"}) {
    parts = tm{};
    const char* end = strptime(text.c_str(), format, &parts);
    if (end != nullptr && *end == '\0') {
      milliseconds = static_cast<int64_t>(timegm(&parts)) * 1000;
      return true;
    }
  }
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) return false;
  milliseconds = value;
  return true;
}

int cmdRedate(const Options& options) {
  const auto& a = options.arguments;
  int64_t ftime = 0;
  if (a.size() < 2 || !parseDate(a[0], ftime)) return fail("usage: redate DATE ID...");
  std::vector<std::string> ids;
  for (size_t i = 1; i < a.size(); ++i) ids.push_back(resolveId(a[i]));
  auto i = pointers(ids);
  trellis_redateFiles(static_cast<int32_t>(i.size()), i.data(), ftime);
  std::vector<File> files;
  for (const std::string& id : ids)
    files.push_back(takeFileInfo(trellis_getContentFileInfo(id.c_str())));
  printFiles(files, accountDirectory(options));
  return 0;
}

int cmdSize(const Options&) {
  std::cout << "  overall size: " << trellis_getOverallSize() << " bytes\n";
  return 0;
}

// --- Storage commands

std::string sizeChange(int64_t before) {
  return "overall size " + std::to_string(before) + " -> " +
         std::to_string(trellis_getOverallSize()) + " bytes";
}

void printSizeChange(int64_t before) { std::cout << "  " << sizeChange(before) << "\n"; }

void printSizeChange(const char* what, bool changed, int64_t before) {
  std::cout << "  " << what << ": " << (changed ? "yes" : "no") << "; " << sizeChange(before)
            << "\n";
}

int cmdShrink(const Options& options) {
  if (!options.arguments.empty()) return fail("usage: shrink");
  const int64_t before = trellis_getOverallSize();
  printSizeChange("files expired or unloaded", trellis_shrink(), before);
  return 0;
}

int cmdUnshrink(const Options& options) {
  if (!options.arguments.empty()) return fail("usage: unshrink");
  const int64_t before = trellis_getOverallSize();
  if (!trellis_unshrink()) return fail("unshrink failed");
  printSizeChange(before);
  return 0;
}

int cmdExpire(const Options& options) {
  if (options.arguments.size() != 1) return fail("usage: expire LABEL");
  const int64_t before = trellis_getOverallSize();
  if (!trellis_shrinkLabel(options.arguments[0].c_str())) return fail("expiring failed");
  printSizeChange(before);
  return 0;
}

int cmdUnload(const Options& options) {
  if (options.arguments.empty()) return fail("usage: unload ID...");
  std::vector<std::string> ids;
  for (const std::string& id : options.arguments) ids.push_back(resolveId(id));
  auto i = pointers(ids);
  const int64_t before = trellis_getOverallSize();
  trellis_forceUnload(static_cast<int32_t>(i.size()), i.data());
  std::vector<File> files;
  for (const std::string& id : ids)
    files.push_back(takeFileInfo(trellis_getContentFileInfo(id.c_str())));
  printFiles(files, accountDirectory(options));
  printSizeChange(before);
  return 0;
}

int cmdCheck(const Options& options) {
  std::vector<std::string> paths;
  for (const std::string& path : options.arguments) {
    paths.push_back(fs::absolute(path).lexically_normal().string());
  }
  auto p = pointers(paths);
  const int64_t before = trellis_getOverallSize();
  printSizeChange("changes found",
                  trellis_checkIfExternallyModified(static_cast<int32_t>(p.size()), p.data()),
                  before);
  return 0;
}

// --- The demo

class Demo {
 public:
  explicit Demo(Options options) : options_(std::move(options)) {}

  int run() {
    step("Configure the storage root " + options_.root + " for account \"" + options_.account +
         "\"");
    configure(options_);
    const std::string account = accountDirectory(options_);

    const std::string incoming = options_.root + "/incoming";
    const std::string report = write(incoming + "/Quarterly report.pdf", std::string(2048, '%'));
    const std::string notes =
        write(incoming + "/meeting-notes.txt", "Agenda\nThe BUDGET for next year\nAction items\n");
    const std::string photo = write(incoming + "/holiday.jpg", std::string(4096, '\xff'));
    const std::string notes2 = write(incoming + "/notes-2.txt", "Second meeting\nno money talk\n");
    const std::string table = write(incoming + "/export", "a,b\n1,2\n");

    step("Add one file with trellis_addFile (it moves into the inbox)");
    const std::string reportId =
        takeString(trellis_addFile(report.c_str(), "Quarterly report.pdf", ""));
    check(!reportId.empty(), "the report was added");

    step("Add four more in one trellis_addFiles call; two carry the same name, one has none");
    const std::vector<std::string> paths{notes, photo, notes2, table};
    const std::vector<std::string> names{"meeting-notes.txt", "holiday.jpg", "meeting-notes.txt",
                                         ""};
    const std::vector<std::string> extensions{"", "", "", "csv"};
    auto p = pointers(paths), n = pointers(names), e = pointers(extensions);
    const auto added = takeFileInfoArray(trellis_addFiles(4, p.data(), 4, n.data(), 4, e.data()));
    check(added.size() == 4, "four files were added");
    std::vector<File> all{takeFileInfo(trellis_getContentFileInfo(reportId.c_str()))};
    all.insert(all.end(), added.begin(), added.end());
    printFiles(all, account);
    step("On disk, below " + account);
    printTree(account);

    step("New files carry no labels, so the inbox listing is still empty");
    const auto unlabelled =
        takeFileInfoArray(trellis_listAllContentFilesMatching("Folder/Inbox", "", -1));
    printFiles(unlabelled, account);
    check(unlabelled.empty(), "no listing shows unlabelled files");

    const std::string notesId = added[0].id, photoId = added[1].id, notes2Id = added[2].id,
                      tableId = added[3].id;
    step(
        "Label them: folders place files, tags sort them (trellis_setLabels, "
        "trellis_setFilesLabels)");
    setLabels(reportId, {"Folder/Work/2024", "Tag/important"});
    {
      const std::vector<std::string> ids{notesId, photoId, notes2Id};
      const std::vector<std::vector<std::string>> lists{{"Folder/Work/2024", "Tag/meetings"},
                                                        {"Folder/Personal/Travel"},
                                                        {"Folder/Work", "Tag/meetings"}};
      std::vector<std::vector<const char*>> listPointers;
      std::vector<StringArray> arrays;
      for (const auto& list : lists) listPointers.push_back(pointers(list));
      for (auto& list : listPointers) {
        arrays.push_back({static_cast<int32_t>(list.size()), const_cast<char**>(list.data())});
      }
      auto i = pointers(ids);
      trellis_setFilesLabels(3, i.data(), 3, arrays.data());
    }
    {
      const char* ids[] = {tableId.c_str()};
      trellis_addLabel(1, ids, "Tag/data");
    }
    showLabels({reportId, notesId, photoId, notes2Id, tableId});
    step("Folder labels moved the copies into their folders' directories");
    printTree(account);

    step("List \"Folder/Work\" (a file carries every ancestor of its labels), newest first");
    const auto work = takeFileInfoArray(trellis_listAllContentFilesMatching("Folder/Work", "", -1));
    printFiles(work, account);
    check(work.size() == 3, "three files are in Folder/Work");
    step("The first two only (maxCount 2)");
    printFiles(takeFileInfoArray(trellis_listAllContentFilesMatching("Folder/Work", "", 2)),
               account);
    step("List \"Tag/meetings\"");
    printFiles(takeFileInfoArray(trellis_listAllContentFilesMatching("Tag/meetings", "", -1)),
               account);

    step("Search \"Folder/Work\" for \"budget\": found inside the text of a .txt file");
    const auto budget =
        takeFileInfoArray(trellis_listAllContentFilesMatching("Folder/Work", "budget", -1));
    printFiles(budget, account);
    check(budget.size() == 1 && budget[0].id == notesId, "the notes mention the budget");
    check(trellis_isContentFileMatching(notesId.c_str(), "Tag/meetings", "BUDGET"),
          "trellis_isContentFileMatching agrees");
    step("Search \"Folder/Work\" for \"REPORT\": found in a name, in any case");
    printFiles(takeFileInfoArray(trellis_listAllContentFilesMatching("Folder/Work", "REPORT", -1)),
               account);

    step("A folder move that meets a name already taken: the second notes file joins Work/2024");
    {
      const char* ids[] = {notes2Id.c_str()};
      trellis_addLabel(1, ids, "Folder/Work/2024");
    }
    const File moved = takeFileInfo(trellis_getContentFileInfo(notes2Id.c_str()));
    printFiles({moved}, account);
    check(displayPath(moved.path, account) == "Work/2024/meeting-notes - 1.txt",
          "it took the next free name");
    step("Removing the folder label sends the photo back to the inbox");
    {
      const char* ids[] = {photoId.c_str()};
      trellis_removeLabel(1, ids, "Folder/Personal");
    }
    printTree(account);

    step("One file's record and labels");
    Options show = options_;
    show.arguments = {notesId};
    cmdShow(show);
    step("The most specific labels of the report and the notes");
    {
      const char* ids[] = {reportId.c_str(), notesId.c_str()};
      Table table({"label"});
      for (const std::string& label : takeStringArray(trellis_getSelectedLabelsFor(2, ids))) {
        table.add({label});
      }
      table.print(std::cout);
    }
    editLabelsAndNames(reportId, photoId, account);

    step("Overall size of the files held here");
    std::cout << "  " << trellis_getOverallSize() << " bytes\n";
    check(trellis_getOverallSize() == bytesWritten_, "the overall size counts every byte added");

    runStorageSteps(account, photoId, notesId, tableId);

    std::cout << "\nDemo finished" << (failures_ == 0 ? "" : " WITH FAILURES")
              << "; the content is in " << account << "\n";
    return failures_ == 0 ? 0 : 1;
  }

 private:
  // Label administration, a rename and a redate, ending with a folder
  // deletion into the trash.
  void editLabelsAndNames(const std::string& reportId, const std::string& photoId,
                          const std::string& account) {
    step("Create the labels in use as labels of their own (trellis_createLabels)");
    {
      const std::vector<std::string> labels{"Folder/Work/2024", "Folder/Personal/Travel",
                                            "Tag/important", "Tag/meetings", "Tag/data"};
      auto l = pointers(labels);
      trellis_createLabels(static_cast<int32_t>(l.size()), l.data());
    }
    printAllLabels();

    step("Rename the label Folder/Work/2024 to 2025: its files' copies move to Work/2025");
    trellis_renameLabel("Folder/Work/2024", "2025");
    printTree(account);
    const auto work2025 =
        takeFileInfoArray(trellis_listAllContentFilesMatching("Folder/Work/2025", "", -1));
    check(work2025.size() == 3, "three files are in Folder/Work/2025");

    step("Rename the report (trellis_renameFile): the copy is renamed in its folder");
    trellis_renameFile(reportId.c_str(), "Annual report.pdf", "");
    const File renamed = takeFileInfo(trellis_getContentFileInfo(reportId.c_str()));
    printFiles({renamed}, account);
    check(displayPath(renamed.path, account) == "Work/2025/Annual report.pdf",
          "the report's copy has its new name");
    step("Rename it to the name it already has: that name is taken (by itself), so it is numbered");
    trellis_renameFile(reportId.c_str(), "Annual report.pdf", "");
    const File numbered = takeFileInfo(trellis_getContentFileInfo(reportId.c_str()));
    printFiles({numbered}, account);
    check(displayPath(numbered.path, account) == "Work/2025/Annual report - 1.pdf",
          "the same name gives the numbered form");

    step("Redate the photo to 2019-08-14 (trellis_redateFiles)");
    int64_t date = 0;
    parseDate("2019-08-14", date);
    {
      const char* ids[] = {photoId.c_str()};
      trellis_redateFiles(1, ids, date);
    }
    const File photo = takeFileInfo(trellis_getContentFileInfo(photoId.c_str()));
    printFiles({photo}, account);
    check(photo.ftime == date, "the photo has its new date");

    step("Delete the folder label Folder/Work: its files go to Folder/Trash, copies into Trash");
    trellis_deleteLabel("Folder/Work");
    printTree(account);
    const auto trash =
        takeFileInfoArray(trellis_listAllContentFilesMatching("Folder/Trash", "", -1));
    printFiles(trash, account);
    check(trash.size() == 3, "the three files of Folder/Work are in the trash");
    step("Folder/Work and Folder/Work/2025 are no longer listed (their deletion reaches peers)");
    printAllLabels();
    showLabels({reportId});
  }

  void step(const std::string& text) { std::cout << "\n== " << text << "\n"; }

  void check(bool condition, const std::string& what) {
    if (!condition) {
      std::cout << "  !! expected: " << what << "\n";
      ++failures_;
    }
  }

  std::string write(const std::string& path, const std::string& contents) {
    bytesWritten_ += static_cast<int64_t>(contents.size());
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  static void setLabels(const std::string& id, const std::vector<std::string>& labels) {
    auto l = pointers(labels);
    trellis_setLabels(id.c_str(), static_cast<int32_t>(l.size()), l.data());
  }

  void showLabels(const std::vector<std::string>& ids) {
    Table table({"id", "name", "labels"});
    for (const std::string& id : ids) {
      const File file = takeFileInfo(trellis_getContentFileInfo(id.c_str()));
      std::string labels;
      for (const std::string& label : takeStringArray(trellis_getLabels(id.c_str()))) {
        labels += (labels.empty() ? "" : ", ") + label;
      }
      table.add({shortId(id), file.name.empty() ? "(unnamed)" : file.name, labels});
    }
    table.print(std::cout);
  }

  // A quota enforced, changes made behind the library's back, and small
  // files wanted again.
  void runStorageSteps(const std::string& account, const std::string& photoId,
                       const std::string& notesId, const std::string& tableId) {
    Options rules = options_;
    rules.maxOverallSize = kDemoQuota;
    rules.sizeLabels = {"Folder/Inbox"};
    rules.autoDownloadSizeLimit = kDemoAutoDownloadLimit;
    step("Configure a quota of " + std::to_string(kDemoQuota) +
         " bytes; files in the inbox are unloaded first, oldest first");
    configure(rules);
    const int64_t before = trellis_getOverallSize();
    check(before > kDemoQuota, "the content is above the quota");
    step("trellis_shrink unloads until the size is 10% below the quota");
    printSizeChange("files unloaded", trellis_shrink(), before);
    check(trellis_getOverallSize() <= kDemoQuota * 9 / 10, "the size is below the target");
    const File photo = takeFileInfo(trellis_getContentFileInfo(photoId.c_str()));
    check(photo.isRemote, "the photo, the oldest file in the inbox, is no longer held here");
    check(!fs::exists(photo.path), "its copy is gone from disk");
    printFiles(takeFileInfoArray(trellis_listAllContentFilesMatching("Folder/Inbox", "", -1)),
               account);
    step("On disk the photo's copy is gone; its name stays reserved in the inbox");
    printTree(account + "/Inbox");
    step("Shrinking again changes nothing: the quota holds");
    printSizeChange("files unloaded", trellis_shrink(), trellis_getOverallSize());

    step("Outside the library, the notes are edited and the unnamed CSV file is deleted");
    const File notes = takeFileInfo(trellis_getContentFileInfo(notesId.c_str()));
    std::ofstream(notes.path, std::ios::app) << "Added by hand\n";
    const auto edited = fs::last_write_time(notes.path) + std::chrono::seconds(60);
    fs::last_write_time(notes.path, edited);
    const File table = takeFileInfo(trellis_getContentFileInfo(tableId.c_str()));
    fs::remove(table.path);
    step("trellis_checkIfExternallyModified records both");
    const int64_t beforeCheck = trellis_getOverallSize();
    const bool found = trellis_checkIfExternallyModified(0, nullptr);
    printSizeChange("changes found", found, beforeCheck);
    check(found, "the check found the changes");
    const File notesAfter = takeFileInfo(trellis_getContentFileInfo(notesId.c_str()));
    const File tableAfter = takeFileInfo(trellis_getContentFileInfo(tableId.c_str()));
    printFiles({notesAfter, tableAfter}, account);
    check(notesAfter.size == notes.size + 14, "the notes' new size is recorded");
    check(tableAfter.isRemote, "the deleted CSV file is listed as not held here");

    step("trellis_unshrink wants files below " + std::to_string(kDemoAutoDownloadLimit) +
         " bytes again (they wait for a device to send them); the photo stays unloaded");
    const int64_t beforeUnshrink = trellis_getOverallSize();
    check(trellis_unshrink(), "unshrink succeeded");
    printSizeChange(beforeUnshrink);
    printFiles(takeFileInfoArray(trellis_listAllContentFilesMatching("Folder/Inbox", "", -1)),
               account);
    check(trellis_getOverallSize() == beforeUnshrink + tableAfter.size,
          "the wanted CSV file counts again");
  }

  static constexpr int64_t kDemoQuota = 5000;
  static constexpr int64_t kDemoAutoDownloadLimit = 1000;

  Options options_;
  int failures_ = 0;
  int64_t bytesWritten_ = 0;
};

int cmdDemo(Options options) {
  if (options.arguments.size() > 1) return fail("usage: demo [EMPTY-DIRECTORY]");
  if (options.arguments.empty()) {
    std::string pattern = (fs::temp_directory_path() / "trellis-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot make a directory for the demo");
    options.root = pattern;
  } else {
    options.root = options.arguments[0];
    std::error_code error;
    if (fs::exists(options.root) && !fs::is_empty(options.root, error)) {
      return fail(options.root + " is not empty; the demo starts on a fresh root");
    }
    fs::create_directories(options.root);
  }
  options.root = fs::absolute(options.root).lexically_normal().string();
  if (options.account.empty()) options.account = "demo";
  options.arguments.clear();
  return Demo(options).run();
}

void usage() {
  std::cout <<
      R"(usage: trellis-host [--root DIR] [--account NAME] COMMAND [ARGS...]

The storage root defaults to ./trellis-data, the account to "" (the default
directory). Ids of labelled files may be shortened to the first characters
shown in tables.

Storage rules (give them on every run):
  --quota BYTES                maximum overall size (default: none)
  --size-label LABEL           files unloaded first above the quota (repeatable)
  --age-label LABEL SECONDS    files that expire after an age (repeatable)
  --auto-download BYTES        files below this size are wanted by unshrink

Commands:
  add PATH [NAME [EXT]]        add one file (it moves into the inbox)
  add-many PATH...             add several files in one step
  label ID LABEL...            replace a file's labels
  tag LABEL ID...              add a label to files
  untag LABEL ID...            remove a label's kind from files
  list LABEL [QUERY] [--max N] files carrying LABEL, newest first
  show ID                      a file's record and labels
  labels [ID...]               all labels, or the most specific labels of files
  size                         bytes held in the content folder
  shrink                       apply the age rules and the quota
  unshrink                     want small files again, then apply the quota
  expire LABEL                 expire every file of LABEL ("" for all) now
  unload ID...                 unload files (their copies are deleted)
  check [PATH...]              record changes made to copies outside the
                               library (all files when no path is given)
  create-label LABEL...        create labels (and their ancestors)
  delete-label LABEL           delete a label and those below it; files of
                               a deleted folder go to Folder/Trash
  move-label FROM TO           move a label with everything below it
  rename-label LABEL NAME      replace a label's last component
  rename ID NAME [EXT]         rename a file (its copy too)
  redate DATE ID...            set files' date (YYYY-MM-DD[ HH:MM:SS] UTC,
                               or milliseconds since 1970)
  demo [DIR]                   walk through a session on a fresh root
)";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--root" || arg == "--account") && i + 1 < argc) {
      (arg == "--root" ? options.root : options.account) = argv[++i];
    } else if (arg == "--quota" && i + 1 < argc) {
      options.maxOverallSize = std::strtoll(argv[++i], nullptr, 10);
    } else if (arg == "--auto-download" && i + 1 < argc) {
      options.autoDownloadSizeLimit = std::strtoll(argv[++i], nullptr, 10);
    } else if (arg == "--size-label" && i + 1 < argc) {
      options.sizeLabels.push_back(argv[++i]);
    } else if (arg == "--age-label" && i + 2 < argc) {
      options.ageLabels.push_back(argv[++i]);
      options.ageSeconds.push_back(std::strtoll(argv[++i], nullptr, 10));
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else {
      break;
    }
  }
  if (i >= argc) {
    usage();
    return 2;
  }
  const std::string command = argv[i++];
  options.arguments.assign(argv + i, argv + argc);

  if (command == "demo") return cmdDemo(options);
  const std::map<std::string, std::function<int(const Options&)>> commands{
      {"add", cmdAdd},
      {"add-many", cmdAddMany},
      {"label", cmdLabel},
      {"tag", [](const Options& o) { return cmdTag(o, true); }},
      {"untag", [](const Options& o) { return cmdTag(o, false); }},
      {"list", cmdList},
      {"show", cmdShow},
      {"labels", cmdLabels},
      {"size", cmdSize},
      {"shrink", cmdShrink},
      {"unshrink", cmdUnshrink},
      {"expire", cmdExpire},
      {"unload", cmdUnload},
      {"check", cmdCheck},
      {"create-label", cmdCreateLabel},
      {"delete-label", cmdDeleteLabel},
      {"move-label", [](const Options& o) { return cmdMoveLabel(o, false); }},
      {"rename-label", [](const Options& o) { return cmdMoveLabel(o, true); }},
      {"rename", cmdRename},
      {"redate", cmdRedate},
  };
  const auto found = commands.find(command);
  if (found == commands.end()) {
    usage();
    return 2;
  }
  configure(options);
  return found->second(options);
}
