// trellis-auth-server: the test authentication server as a program.
//
//   trellis-auth-server [--listen ADDRESS:PORT] [--relay ADDRESS:PORT] [--mode MODE]
//
// --listen: where it listens (default 127.0.0.1:30002; port 0 lets the
// system choose). --relay: the relay server named in the relay information
// it issues (default 127.0.0.1:30003). --mode: see AuthServerMode (default
// normal). It prints "trellis-auth-server: listening on ADDRESS:PORT" once
// it accepts connections. Input lines: "mode MODE" changes the mode for new
// connections, "quit" ends it (as do SIGINT and SIGTERM).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth_server/auth_server.h"
#include "server_common/program.h"

namespace {

constexpr const char kName[] = "trellis-auth-server";

int usage(FILE* to = stderr) {
  std::fprintf(to,
               "usage: %s [--listen ADDRESS:PORT] [--relay ADDRESS:PORT] [--mode MODE]\n"
               "modes: normal, close-after-challenge, short-challenge, silent, ping-first,\n"
               "       protocol-mismatch, short-keys, typeless-answer, fail-125, fail-127\n",
               kName);
  return to == stderr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  testserver::blockStopSignals();
  testserver::AuthServerOptions options;
  options.port = 30002;
  options.relayPort = 30003;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") return usage(stdout);
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    bool ok = false;
    if (flag == "--listen") {
      ok = testserver::parseEndpoint(value, options.address, options.port);
    } else if (flag == "--relay") {
      ok = testserver::parseEndpoint(value, options.relayAddress, options.relayPort);
    } else if (flag == "--mode") {
      ok = testserver::parseAuthServerMode(value, options.mode);
    }
    if (!ok) return usage();
  }
  testserver::AuthServer server(options);
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
    return 1;
  }
  std::printf("%s: listening on %s:%d\n", kName, options.address.c_str(), server.port());
  std::fflush(stdout);
  testserver::waitForStop(kName, [&server](const std::string& line) {
    testserver::AuthServerMode mode;
    if (line.rfind("mode ", 0) != 0 || !testserver::parseAuthServerMode(line.substr(5), mode)) {
      return false;
    }
    server.setMode(mode);
    std::printf("%s: %s\n", kName, line.c_str());
    return true;
  });
  server.stop();
  std::fflush(stdout);
  std::_Exit(0);
}
