// The command line and life of a test server program: it serves until
// SIGINT, SIGTERM or the line "quit" on its standard input; other lines are
// commands of the server's own. An input that ends changes nothing, so a
// server started with its input closed runs until it is signalled.
#pragma once

#include <functional>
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

}  // namespace testserver
