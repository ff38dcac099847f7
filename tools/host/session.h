// The session every command runs in: the storage root, the account and the
// storage rules, given on the command line on every run (the library keeps
// no configuration of its own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trellishost {

constexpr const char kDefaultRoot[] = "trellis-data";
// Without --quota the content folder may grow without bound: the library's
// overall size never exceeds the largest value.
constexpr int64_t kNoQuota = INT64_MAX;

// Exit codes of a one-shot command.
constexpr int kFailedExitCode = 1;  // the library refused or failed
constexpr int kUsageExitCode = 2;   // a usage error, a bad number, an id that names no one file

struct Options {
  std::string root = kDefaultRoot;
  std::string account;
  // The command's own arguments.
  std::vector<std::string> arguments;
  // Storage rules.
  std::vector<std::string> ageLabels;
  std::vector<int64_t> ageSeconds;
  std::vector<std::string> sizeLabels;
  int64_t maxOverallSize = kNoQuota;
  int64_t autoDownloadSizeLimit = 0;
};

// Where the library keeps the account's content: root/account, or
// root/default for the account "". A relative root is taken from the
// working directory, as the library takes it, so the paths it returns lie
// below this text.
std::string accountDirectory(const Options& options);
// trellis_configure with the options' root, account and rules; the temporary
// directory is root/tmp.
void configure(const Options& options);
// Configures the storage once for the process: a one-shot command calls it
// after its arguments are checked, so a refused command creates nothing; a
// session calls it when it starts, and its commands then find it done.
void openStore(const Options& options);
// Whether openStore has run.
bool storeIsOpen();

// Reads `text` as a whole decimal number from `min` to `max` into `value`.
// Otherwise prints why, naming `what` (the option) and the text, and
// returns false.
bool readWholeNumber(const std::string& what, const std::string& text, int64_t min, int64_t max,
                     int64_t& value);

// Prints "trellis-host: <message>" on standard error; returns kFailedExitCode.
int fail(const std::string& message);
// As fail(), for what the user got wrong; returns kUsageExitCode.
int refuse(const std::string& message);

}  // namespace trellishost
