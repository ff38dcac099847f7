// The session every command runs in: the storage root, the account and the
// storage rules, given on the command line on every run (the library keeps
// no configuration of its own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trellishost {

constexpr const char kDefaultRoot[] = "trellis-data";
// Without --quota the content folder may grow without bound.
constexpr int64_t kNoQuota = INT64_MAX;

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
// root/default for the account "".
std::string accountDirectory(const Options& options);
// trellis_configure with the options' root, account and rules; the temporary
// directory is root/tmp.
void configure(const Options& options);
// The full id of a file from the first characters the tables show, looked up
// among the files listed under the active labels and Folder/Inbox; a
// 32-character text, or a prefix none of them has, is returned as given.
std::string resolveId(const std::string& prefix);

// Prints "trellis-host: <message>" on standard error; returns the exit code 1.
int fail(const std::string& message);

}  // namespace trellishost
