/*
 * Turns the command line's options into a trellis_configure call and gives commands shared number
 * parsing and error output. openStore configures once per process, guarded by storeOpen, while
 * configure neither reads nor sets that flag and so can be called again for another root. Errors
 * go through fail, whose exit code refuse replaces with the one for usage errors.
 */
#include "tools/host/session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "api/trellis.h"
#include "tools/host/records.h"
#include "tools/host/tables.h"

namespace trellishost {

namespace {

constexpr int64_t kMeteredSizeLimit = 10000;

bool storeOpen = false;

// `path` as the library makes it absolute: the working directory in front
// of a relative one, nothing resolved.
std::string fromWorkingDirectory(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  // With a null buffer getcwd allocates the result, which is why it is freed below; if it fails,
  // the path stays relative.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return path;
  std::string absolute = cwd;
  std::free(cwd);
  if (absolute != "/") absolute += "/";
  return absolute + path;
}

}  // namespace

std::string accountDirectory(const Options& options) {
  std::string root = fromWorkingDirectory(options.root);
  if (!root.empty() && root.back() != '/') root += "/";
  return root + (options.account.empty() ? "default" : options.account);
}

void configure(const Options& options) {
  const std::string temp = options.root + "/tmp";
  TextPointers ageLabels(options.ageLabels), sizeLabels(options.sizeLabels);
  trellis_configure(options.root.c_str(), options.account.c_str(), temp.c_str(), ageLabels.count(),
                    ageLabels.data(), static_cast<int32_t>(options.ageSeconds.size()),
                    options.ageSeconds.data(), sizeLabels.count(), sizeLabels.data(),
                    options.maxOverallSize, kMeteredSizeLimit, options.autoDownloadSizeLimit);
}

void openStore(const Options& options) {
  if (storeOpen) return;
  configure(options);
  storeOpen = true;
}

bool storeIsOpen() { return storeOpen; }

bool readWholeNumber(const std::string& what, const std::string& text, int64_t min, int64_t max,
                     int64_t& value) {
  size_t digits = 0;
  if (min < 0 && !text.empty() && text[0] == '-') digits = 1;
  // strtoll alone would accept leading blanks, a plus sign and trailing text, so the characters
  // are checked first. A lone "-" fails too, as digits then equals the size 1.
  bool whole = digits < text.size();
  for (size_t i = digits; i < text.size(); ++i) whole = whole && text[i] >= '0' && text[i] <= '9';
  if (whole) {
    // strtoll clamps a number beyond its range and reports that through errno, which has to be
    // cleared beforehand. value is written only on success.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == 0 && parsed >= min && parsed <= max) {
      value = parsed;
      return true;
    }
  }
  refuse(what + " " + (text.empty() ? "\"\"" : text) + ": not a whole number from " +
         std::to_string(min) + " to " + std::to_string(max));
  return false;
}

int fail(const std::string& message) {
  printText(std::cerr, "trellis-host: " + message);
  return kFailedExitCode;
}

int refuse(const std::string& message) {
  fail(message);
  return kUsageExitCode;
}

}  // namespace trellishost
