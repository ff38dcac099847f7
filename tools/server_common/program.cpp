#include "server_common/program.h"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

namespace testserver {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool parseEndpoint(const std::string& text, std::string& address, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  in_addr parsed{};
  if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1 || digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = std::stoi(digits);
  if (value > 65535) return false;
  address = host;
  port = value;
  return true;
}

bool parseFlags(int argc, char** argv, const FlagHandlers& flags, bool& help) {
  help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") {
      help = true;
      return true;
    }
    const auto handler = flags.find(flag);
    if (handler == flags.end() || i + 1 >= argc || !handler->second(argv[++i])) return false;
  }
  return true;
}

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStop(const std::string& programName,
                 const std::function<bool(const std::string& line)>& command) {
  // The reader may stay blocked in its read when the program ends; it touches
  // nothing but the command function, which the caller keeps alive until it
  // exits the process.
  std::thread([programName, command] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (line.empty()) continue;
      if (!command(line))
        std::printf("%s: unknown command: %s\n", programName.c_str(), line.c_str());
      std::fflush(stdout);
    }
    if (std::cin) ::kill(::getpid(), SIGTERM);  // "quit"
  }).detach();
  const sigset_t set = stopSignals();
  int signal = 0;
  sigwait(&set, &signal);
}

}  // namespace testserver
