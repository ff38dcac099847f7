// trellis-host: a command-line host for libtrellis.so.
//
// It uses nothing of the library but api/trellis.h, the way a real host
// application does: every command configures the storage root and account,
// calls the exports, prints the results as tables and releases every record
// it was given. records.h holds the owned copies of the library's records,
// tables.h the printing, session.h the options and configuration, ids.h
// the reading of file ids, commands.h the command table and demo.h the demo.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "api/trellis.h"
#include "tools/host/commands.h"
#include "tools/host/session.h"
#include "tools/host/tables.h"

namespace {

using trellishost::Options;

constexpr int kHelpRequested = -1;
constexpr int kRefused = -2;

// Reads the global options in front of the command into `options`; returns
// the index of the command's name in argv (argc when there is none),
// kHelpRequested, or kRefused after printing why.
int readGlobalOptions(int argc, char** argv, Options& options) {
  int i = 1;
  // The value of the option at argv[i] (its `n`th, counting from 1).
  auto value = [&](int n) -> const char* { return i + n < argc ? argv[i + n] : nullptr; };
  auto missing = [&](const std::string& option, const char* what) {
    trellishost::refuse(option + " needs " + what);
    return kRefused;
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--root" || arg == "--account" || arg == "--size-label") {
      if (value(1) == nullptr) return missing(arg, arg == "--root" ? "a directory" : "a name");
      if (arg == "--root") options.root = value(1);
      if (arg == "--account") options.account = value(1);
      if (arg == "--size-label") options.sizeLabels.push_back(value(1));
      ++i;
    } else if (arg == "--quota" || arg == "--auto-download") {
      if (value(1) == nullptr) return missing(arg, "a number of bytes");
      int64_t bytes = 0;
      if (!trellishost::readWholeNumber(arg, value(1), 0, INT64_MAX, bytes)) return kRefused;
      (arg == "--quota" ? options.maxOverallSize : options.autoDownloadSizeLimit) = bytes;
      ++i;
    } else if (arg == "--age-label") {
      if (value(2) == nullptr) return missing(arg, "a label and a number of seconds");
      int64_t seconds = 0;
      if (!trellishost::readWholeNumber(arg + " " + value(1), value(2), 0, INT64_MAX, seconds)) {
        return kRefused;
      }
      options.ageLabels.push_back(value(1));
      options.ageSeconds.push_back(seconds);
      i += 2;
    } else if (arg == "-h" || arg == "--help") {
      return kHelpRequested;
    } else if (arg.size() > 1 && arg[0] == '-') {
      trellishost::refuse("unknown option: " + arg);
      trellishost::fail("'trellis-host --help' lists the options and the commands");
      return kRefused;
    } else {
      break;
    }
  }
  return i;
}

// A one-shot command's view of the library's log: its Error lines, which
// say why an export refused (a missing source, an unusable root).
void printLibraryErrors() {
  NetServiceCallbacks callbacks{};
  callbacks.log = [](void*, int32_t level, const char* text) {
    if (level == TRELLIS_LOG_ERROR) {
      trellishost::printText(std::cerr, std::string("trellis-host: library: ") + text);
    }
  };
  trellis_setNetServiceCallbacks(callbacks);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int i = readGlobalOptions(argc, argv, options);
  if (i == kHelpRequested) {
    trellishost::printUsage(std::cout);
    return 0;
  }
  if (i == kRefused) return trellishost::kUsageExitCode;
  if (i >= argc) {
    trellishost::printUsage(std::cerr);
    return trellishost::kUsageExitCode;
  }
  const trellishost::Command* command = trellishost::findCommand(argv[i]);
  if (command == nullptr) {
    trellishost::refuse(std::string("unknown command: ") + argv[i]);
    trellishost::fail("'trellis-host --help' lists the commands");
    return trellishost::kUsageExitCode;
  }
  options.arguments.assign(argv + i + 1, argv + argc);
  // A session sets callbacks of its own.
  if (std::string(command->name) != "run") printLibraryErrors();
  return command->run(options);
}
