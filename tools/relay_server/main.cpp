// trellis-relay-server: the test control and relay server as a program.
//
//   trellis-relay-server [--listen ADDRESS:PORT] [--mode MODE]
//
// --listen: where it listens (default 127.0.0.1:30003; port 0 lets the
// system choose). --mode: normal (5001, then 5002) or clients-before-ticket
// (5002, then 5001). It prints "trellis-relay-server: listening on
// ADDRESS:PORT" once it accepts connections, then "trellis-relay-server:
// user-active CLIENTID" for every user-active message (5007). Input lines:
// "mode MODE", "drop" (ends every control connection), "quit" (as do SIGINT
// and SIGTERM).
#include <cstdio>
#include <string>

#include "relay_server/relay_server.h"
#include "server_common/program.h"

namespace {

constexpr const char kName[] = "trellis-relay-server";

int usage(FILE* to) {
  std::fprintf(to, "usage: %s [--listen ADDRESS:PORT] [--mode normal|clients-before-ticket]\n",
               kName);
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  testserver::blockStopSignals();
  testserver::RelayServerOptions options;
  options.port = 30003;
  bool help = false;
  const bool parsed = testserver::parseFlags(
      argc, argv,
      {{"--listen",
        [&](const std::string& v) {
          return testserver::parseEndpoint(v, options.address, options.port);
        }},
       {"--mode",
        [&](const std::string& v) { return testserver::parseRelayServerMode(v, options.mode); }}},
      help);
  if (!parsed || help) return usage(help ? stdout : stderr);
  options.printPrefix = std::string(kName) + ": ";
  testserver::RelayServer server(options);
  testserver::runServer(kName, options.address, server, [&server](const std::string& line) {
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
}
