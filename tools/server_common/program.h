// The command line and life of a test server program: it serves until
// SIGINT, SIGTERM or the line "quit" on its standard input; other lines are
// commands of the server's own. An input that ends changes nothing, so a
// server started with its input closed runs until it is signalled.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace testserver {

// "ADDRESS:PORT" with a dotted IPv4 address and a port of 0 to 65535.
bool parseEndpoint(const std::string& text, std::string& address, int& port);

// Call first, before any thread starts: the stop signals are then taken by
// waitForStop alone.
void blockStopSignals();

// Runs `command` for each input line but "quit" (it answers false for a line
// it does not know) until a stop signal or "quit" arrives.
void waitForStop(const std::string& programName,
                 const std::function<bool(const std::string& line)>& command);

using FlagHandlers = std::map<std::string, std::function<bool(const std::string& value)>>;

// Parses "--flag value" pairs; false for an unknown flag, a missing value or
// a value its handler refuses. "--help" sets `help` and ends the parse.
bool parseFlags(int argc, char** argv, const FlagHandlers& flags, bool& help);

// Starts the server, prints "<name>: listening on ADDRESS:PORT", serves
// until stopped, then stops it and ends the process (exit status 0; 1 when
// it cannot start). `Server` has start(std::string& error), port() and
// stop().
template <typename Server>
[[noreturn]] void runServer(const char* name, const std::string& address, Server& server,
                            const std::function<bool(const std::string& line)>& command) {
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    std::exit(1);
  }
  std::printf("%s: listening on %s:%d\n", name, address.c_str(), server.port());
  std::fflush(stdout);
  waitForStop(name, command);
  server.stop();
  std::fflush(stdout);
  // Not exit(): the input reader may still be blocked in its read.
  std::_Exit(0);
}

}  // namespace testserver
