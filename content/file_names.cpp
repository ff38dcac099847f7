#include "content/file_names.h"

#include "content/paths.h"
#include "foundation/strings.h"

using trellis::foundation::formatString;

namespace trellis::content {

namespace {

// stem + suffix within kMaxFileNameBytes: the stem is cut first; a suffix
// that alone does not fit is cut from its end (the extension), so a number at
// its front always survives.
std::string fitWithSuffix(const std::string& stem, std::string suffix) {
  if (stem.size() + suffix.size() <= kMaxFileNameBytes) return stem + suffix;
  if (suffix.size() > kMaxFileNameBytes) suffix = cutUtf8(suffix, kMaxFileNameBytes);
  return cutUtf8(stem, kMaxFileNameBytes - suffix.size()) + suffix;
}

}  // namespace

std::string extensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string stemOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string numberedFileName(const std::string& name, int n) {
  return stemOf(name) + formatString(" - %i", n) + "." + extensionOf(name);
}

std::string unnamedFileName(uint64_t t, const std::string& extension) {
  return formatString("unnamed.%llu", static_cast<unsigned long long>(t)) + "." + extension;
}

std::string confineNameText(std::string text) {
  for (char& c : text) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return text;
}

std::string cutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // Back off over continuation bytes (10xxxxxx) to the start of a sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool isReservedFileName(const std::string& component) {
  return component == "." || component == ".." || beginsWithDatabaseName(component);
}

FileNameCandidates::FileNameCandidates(const std::string& name, const std::string& extension,
                                       uint64_t unnamedStart)
    : name_(confineNameText(name)),
      extension_(
          confineNameText(extension.empty() && !name.empty() ? extensionOf(name) : extension)),
      named_(!name.empty()),
      t_(unnamedStart) {}

std::string FileNameCandidates::next() {
  if (named_) {
    std::string candidate = nextNamed();
    if (!isReservedFileName(candidate)) return candidate;
    named_ = false;
  }
  return cutUtf8(unnamedFileName(t_++, extension_), kMaxFileNameBytes);
}

std::optional<FileNameCandidates::NumberedForm> FileNameCandidates::numberedForm() const {
  if (!named_ || isReservedFileName(name_)) return std::nullopt;
  NumberedForm form{stemOf(name_) + " - ", "."};
  form.suffix += extensionOf(name_);
  // Room for any int, so that no numbered form is cut.
  if (form.prefix.size() + 10 + form.suffix.size() > kMaxFileNameBytes) return std::nullopt;
  if (isReservedFileName(form.prefix + "1" + form.suffix)) return std::nullopt;
  return form;
}

std::string FileNameCandidates::nextNamed() {
  const int n = number_++;
  if (n == 0) {
    const size_t dot = name_.rfind('.');
    if (dot == std::string::npos) return cutUtf8(name_, kMaxFileNameBytes);
    // Split at the last "." (the same as stemOf and "." + extensionOf, which
    // g++ 12 at -O3 reports with a false -Wrestrict).
    return fitWithSuffix(name_.substr(0, dot), name_.substr(dot));
  }
  return fitWithSuffix(stemOf(name_), formatString(" - %i.", n) + extensionOf(name_));
}

}  // namespace trellis::content
