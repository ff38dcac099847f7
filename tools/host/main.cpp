// trellis-host: a command-line host for libtrellis.so.
//
// It uses nothing of the library but api/trellis.h, the way a real host
// application does: every command configures the storage root and account,
// calls the exports, prints the results as tables and releases every record
// it was given. records.h holds the owned copies of the library's records,
// tables.h the printing, session.h the options and configuration,
// commands.h the command table and demo.h the demo.
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/host/commands.h"
#include "tools/host/session.h"

namespace {

using trellishost::Options;

constexpr int kUsageExitCode = 2;

// Reads the global options in front of the command into `options`; returns
// the index of the command's name in argv (argc when there is none), or -1
// when help was asked for.
int readGlobalOptions(int argc, char** argv, Options& options) {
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
      return -1;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int i = readGlobalOptions(argc, argv, options);
  if (i < 0) {
    trellishost::printUsage(std::cout);
    return 0;
  }
  if (i >= argc) {
    trellishost::printUsage(std::cout);
    return kUsageExitCode;
  }
  const trellishost::Command* command = trellishost::findCommand(argv[i++]);
  if (command == nullptr) {
    trellishost::printUsage(std::cout);
    return kUsageExitCode;
  }
  options.arguments.assign(argv + i, argv + argc);
  if (command->setup == trellishost::Command::Setup::kConfigure) trellishost::configure(options);
  return command->run(options);
}
