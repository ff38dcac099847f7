// File names of copies in the content folder.
//
// A name or extension from a host or a peer never becomes more than one
// file-name component: "/", "\" and NUL are replaced by "_" first, then the
// candidate names are built (the name itself, then "stem - n.ext"; or
// "unnamed.<t>.<ext>" for a file without a name), each cut to 255 bytes so
// that the number and the extension always fit, and a finished component that
// is "." or ".." or begins with the database's file name (paths.h) is
// replaced by the unnamed form. The stored name keeps the text as given;
// only the path is confined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace trellis::content {

// Longest file-name component the file system takes.
constexpr size_t kMaxFileNameBytes = 255;

// The text after the last "."; "" when there is none.
std::string extensionOf(const std::string& name);
// The text before the last "."; the whole name when there is none.
std::string stemOf(const std::string& name);
// stemOf(name) + " - " + n + "." + extensionOf(name); the "." is written also
// when the extension is empty ("notes - 1.").
std::string numberedFileName(const std::string& name, int n);
// "unnamed." + t + "." + extension.
std::string unnamedFileName(uint64_t t, const std::string& extension);

// Replaces "/", "\" and NUL by "_".
std::string confineNameText(std::string text);
// Cuts to at most `maxBytes`, never inside a UTF-8 sequence.
std::string cutUtf8(const std::string& text, size_t maxBytes);
// "." or "..", or a name the store keeps for itself (beginsWithDatabaseName).
bool isReservedFileName(const std::string& component);

// The file-name components tried, in order, for one copy. With a name: the
// name, then its numbered forms 1, 2, ...; without a name (or once a named
// candidate is reserved): the unnamed form for t, t + 1, ... where t starts
// at `unnamedStart` (now in milliseconds). Every component returned is
// confined, at most kMaxFileNameBytes long and not reserved.
class FileNameCandidates {
 public:
  FileNameCandidates(const std::string& name, const std::string& extension, uint64_t unnamedStart);

  std::string next();

  // A named file's numbered forms, when none of them is ever cut or
  // reserved: each is prefix + n + suffix ("stem - " and "." + extension),
  // so the numbers in use can be read from the names in a folder.
  struct NumberedForm {
    std::string prefix;
    std::string suffix;
  };
  std::optional<NumberedForm> numberedForm() const;

 private:
  std::string nextNamed();

  std::string name_;       // confined
  std::string extension_;  // confined; used by the unnamed form
  bool named_;
  int number_ = 0;
  uint64_t t_;
};

}  // namespace trellis::content
