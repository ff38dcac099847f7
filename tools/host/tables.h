// What the host program prints: aligned tables on standard output, and the
// texts in them (dates, shortened ids, paths below the account directory).
//
// Every line the program prints goes through printable(): names, labels and
// paths come from users and from other devices, and a control character in
// one of them must not start a line of its own, or look like one, to a
// program that reads the output.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/host/records.h"

namespace trellishost {

// `text` with every control character (below 0x20, and 0x7F) written as
// "\xNN" (two uppercase hexadecimal digits) and every backslash as "\\", so
// the result holds no line break and reads back unambiguously.
std::string printable(std::string_view text);
// Writes printable(line) and a line end.
void printText(std::ostream& out, std::string_view line);

// Columns as wide as their widest cell, two spaces apart, under a header and
// a rule of dashes; "(none)" when there are no rows. Cells are printed in
// their printable() form.
class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void add(std::vector<std::string> row);
  void print(std::ostream& out, const std::string& indent = "  ") const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

// Milliseconds since 1970 as "YYYY-MM-DD HH:MM:SS" (UTC).
std::string formatTime(int64_t milliseconds);
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" (UTC) or milliseconds since 1970; false
// when the text is none of them.
bool parseDate(const std::string& text, int64_t& milliseconds);
// The first 8 characters of an id: the form the tables show.
std::string shortId(const std::string& id);
// `path` relative to `base` when it lies below it; "(no copy here)" for "".
std::string displayPath(const std::string& path, const std::string& base);
// "a, b, c"; "" for no labels.
std::string joinLabels(const std::vector<std::string>& labels);

// One row per file; paths are shown relative to `base`.
void printFiles(const std::vector<File>& files, const std::string& base);
// Everything below `directory`, sorted, directories with a trailing "/", the
// store's own files left out.
void printTree(const std::string& directory);
// One label per row under `header`.
void printLabels(const std::string& header, const std::vector<std::string>& labels);
void printAllLabels();
// Every field of one file's record, and its labels.
void printFileRecord(const std::string& id);

// "overall size <before> -> <now> bytes".
std::string sizeChange(int64_t before);
void printSizeChange(int64_t before);
// "<what>: yes|no; " and the size change.
void printSizeChange(const char* what, bool changed, int64_t before);

}  // namespace trellishost
