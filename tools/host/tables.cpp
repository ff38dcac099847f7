/*
 * Formats the host's output as escaped, aligned text. Table escapes cells as they are added and
 * measures them when it prints, so column widths fit the escaped form; the functions for files,
 * labels and records fill a Table and send it to standard output. Dates are read and written in
 * UTC. Nothing here takes a lock, so a caller with several threads has to keep whole tables apart
 * itself.
 */
#include "tools/host/tables.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace trellishost {

namespace {

// Names of the store's own files (the database and its companions). The host
// sees only api/trellis.h, so it keeps its own copy of the prefix.
constexpr const char kStoreFilePrefix[] = ".trellis";

// Pads every cell but the last to its column width plus two, so no padding ends a line. A padded
// cell must not be longer than its width, or the unsigned subtraction wraps. Width 5 and cell "ab"
// give 5 blanks.
void printRow(std::ostream& out, const std::string& indent, const std::vector<std::string>& row,
              const std::vector<size_t>& widths) {
  std::string line = indent;
  for (size_t i = 0; i < row.size(); ++i) {
    line += row[i];
    if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
  }
  out << line << "\n";
}

}  // namespace

std::string printable(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    // Without the unsigned cast, bytes from 0x80 up could turn negative and pass for control
    // characters; with it UTF-8 text goes through unchanged. A line feed, 0x0A, splits into 0 and
    // 10 and becomes \x0A.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      result += "\\x";
      result += kHexDigits[byte >> 4];
      result += kHexDigits[byte & 0xF];
    } else if (c == '\\') {
      result += "\\\\";
    } else {
      result += c;
    }
  }
  return result;
}

void printText(std::ostream& out, std::string_view line) {
  // One insertion, so a line from another thread never lands inside it.
  out << printable(line) + "\n";
}

void Table::add(std::vector<std::string> row) {
  for (std::string& cell : row) cell = printable(cell);
  rows_.push_back(std::move(row));
}

void Table::print(std::ostream& out, const std::string& indent) const {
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

std::string formatTime(int64_t milliseconds) {
  const time_t seconds = static_cast<time_t>(milliseconds / 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

bool parseDate(const std::string& text, int64_t& milliseconds) {
  tm parts{};
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d"}) {
    // Cleared for each try, since a failed strptime may leave fields set. For a date alone the
    // time then stays at midnight.
    parts = tm{};
    const char* end = strptime(text.c_str(), format, &parts);
    if (end != nullptr && *end == '\0') {
      // timegm reads the parts as UTC whatever the local time zone: 1970-01-02 gives 86400
      // seconds, stored as 86400000.
      milliseconds = static_cast<int64_t>(timegm(&parts)) * 1000;
      return true;
    }
  }
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // On an empty text strtoll stops at the terminator just as it does after a full number, so
  // emptiness needs its own test; errno catches values out of range.
  if (text.empty() || *end != '\0' || errno != 0) return false;
  milliseconds = value;
  return true;
}

std::string shortId(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) : id; }

std::string displayPath(const std::string& path, const std::string& base) {
  if (path.empty()) return "(no copy here)";
  // The slash is part of the comparison so that a sibling does not match: with base /d/default,
  // /d/default/a.txt becomes a.txt, while /d/default2/a.txt is returned whole.
  if (!base.empty() && path.compare(0, base.size() + 1, base + "/") == 0) {
    return path.substr(base.size() + 1);
  }
  return path;
}

std::string joinLabels(const std::vector<std::string>& labels) {
  std::string joined;
  for (const std::string& label : labels) joined += (joined.empty() ? "" : ", ") + label;
  return joined;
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
  // Taking the error code means a directory that is missing or cannot be opened gives an empty
  // listing instead of an exception, and an error while advancing ends the walk with the entries
  // gathered so far.
  for (auto it = fs::recursive_directory_iterator(directory, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = fs::relative(it->path(), directory).string();
    // Tests the start of the relative path, so matching entries directly under the directory are
    // left out, with all below them; one of that name deeper down is listed.
    if (relative.rfind(kStoreFilePrefix, 0) == 0) continue;
    entries.push_back(relative + (it->is_directory() ? "/" : ""));
  }
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) printText(std::cout, "  " + entry);
}

void printLabels(const std::string& header, const std::vector<std::string>& labels) {
  Table table({header});
  for (const std::string& label : labels) table.add({label});
  table.print(std::cout);
}

void printAllLabels() { printLabels("active labels", allLabels()); }

void printFileRecord(const std::string& id) {
  const File file = fileInfo(id);
  Table table({"field", "value"});
  table.add({"id", file.id});
  table.add({"name", file.name});
  table.add({"extension", file.extension});
  table.add({"path", file.path.empty() ? "(no copy here)" : file.path});
  table.add({"held here", file.isRemote ? "no" : "yes"});
  table.add({"bytes", std::to_string(file.size)});
  table.add({"date (UTC)", formatTime(file.ftime)});
  const std::string labels = joinLabels(labelsOf(id));
  table.add({"labels", labels.empty() ? "(none)" : labels});
  table.print(std::cout);
}

// Reads the current size at the moment of the call, so the caller has to fetch `before` ahead of
// the change and call this after it.
std::string sizeChange(int64_t before) {
  return "overall size " + std::to_string(before) + " -> " +
         std::to_string(trellis_getOverallSize()) + " bytes";
}

void printSizeChange(int64_t before) { std::cout << "  " << sizeChange(before) << "\n"; }

void printSizeChange(const char* what, bool changed, int64_t before) {
  std::cout << "  " << what << ": " << (changed ? "yes" : "no") << "; " << sizeChange(before)
            << "\n";
}

}  // namespace trellishost
