// trellis-auth-server: the test authentication server as a program.
//
//   trellis-auth-server [--listen ADDRESS:PORT] [--relay ADDRESS:PORT] [--mode MODE]
//
// --listen: where it listens (default 127.0.0.1:30002; port 0 lets the
// system choose). --relay: the relay server named in the relay information
// it issues (default 127.0.0.1:30003). --mode: see AuthServerMode (default
// normal). It prints "trellis-auth-server: listening on ADDRESS:PORT" once
// it accepts connections, then "trellis-auth-server: request TYPE EMAIL" for
// every request it decodes: "signup", "signin" (with the password) or
// "signin-with-account-key" (a background sign-in). Input lines: "mode
// MODE" changes the mode for new connections, "quit" ends it (as do SIGINT
// and SIGTERM).
#include <cstdio>
#include <string>

#include "auth_server/auth_server.h"
#include "server_common/program.h"

namespace {

constexpr const char kName[] = "trellis-auth-server";

int usage(FILE* to) {
  std::fprintf(to,
               "usage: %s [--listen ADDRESS:PORT] [--relay ADDRESS:PORT] [--mode MODE]\n"
               "modes: normal, close-after-challenge, short-challenge, silent, ping-first,\n"
               "       protocol-mismatch, short-keys, typeless-answer, fail-125, fail-127,\n"
               "       bad-relay-info\n",
               kName);
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  testserver::blockStopSignals();
  testserver::AuthServerOptions options;
  options.port = 30002;
  options.relayPort = 30003;
  bool help = false;
  const bool parsed = testserver::parseFlags(
      argc, argv,
      {{"--listen",
        [&](const std::string& v) {
          return testserver::parseEndpoint(v, options.address, options.port);
        }},
       {"--relay",
        [&](const std::string& v) {
          return testserver::parseEndpoint(v, options.relayAddress, options.relayPort);
        }},
       {"--mode",
        [&](const std::string& v) { return testserver::parseAuthServerMode(v, options.mode); }}},
      help);
  if (!parsed || help) return usage(help ? stdout : stderr);
  options.printPrefix = std::string(kName) + ": ";
  testserver::AuthServer server(options);
  testserver::runServer(kName, options.address, server, [&server](const std::string& line) {
    testserver::AuthServerMode mode;
    if (line.rfind("mode ", 0) != 0 || !testserver::parseAuthServerMode(line.substr(5), mode)) {
      return false;
    }
    server.setMode(mode);
    std::printf("%s: %s\n", kName, line.c_str());
    return true;
  });
}
