// trellis-relay-server: the test control and relay server as a program.
//
//   trellis-relay-server [--listen ADDRESS:PORT] [--mode MODE]
//
// --listen: where it listens (default 127.0.0.1:30003; port 0 lets the
// system choose). --mode: normal (5001, then 5002) or clients-before-ticket
// (5002, then 5001). It prints "trellis-relay-server: listening on
// ADDRESS:PORT" once it accepts connections. Input lines: "mode MODE",
// "drop" (ends every control connection), "quit" (as do SIGINT and
// SIGTERM).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "relay_server/relay_server.h"
#include "server_common/program.h"

namespace {

constexpr const char kName[] = "trellis-relay-server";

int usage(FILE* to = stderr) {
  std::fprintf(to, "usage: %s [--listen ADDRESS:PORT] [--mode normal|clients-before-ticket]\n",
               kName);
  return to == stderr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  testserver::blockStopSignals();
  testserver::RelayServerOptions options;
  options.port = 30003;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") return usage(stdout);
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    bool ok = false;
    if (flag == "--listen") {
      ok = testserver::parseEndpoint(value, options.address, options.port);
    } else if (flag == "--mode") {
      ok = testserver::parseRelayServerMode(value, options.mode);
    }
    if (!ok) return usage();
  }
  testserver::RelayServer server(options);
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
    return 1;
  }
  std::printf("%s: listening on %s:%d\n", kName, options.address.c_str(), server.port());
  std::fflush(stdout);
  testserver::waitForStop(kName, [&server](const std::string& line) {
    testserver::RelayServerMode mode;
    if (line == "drop") {
      server.dropAllClients();
    } else if (line.rfind("mode ", 0) == 0 &&
               testserver::parseRelayServerMode(line.substr(5), mode)) {
      server.setMode(mode);
    } else {
      return false;
    }
    std::printf("%s: %s\n", kName, line.c_str());
    return true;
  });
  server.stop();
  std::fflush(stdout);
  std::_Exit(0);
}
