// The commands of trellis-host, in one table.
//
// A command receives the session's options with its own arguments in
// `options.arguments`, prints its result on standard output and returns the
// process's exit code. It checks its arguments first and reports a usage
// error, a bad number or an id that names no one file through refuse()
// before it calls openStore(), so a refused command changes and creates
// nothing; a failed export is reported through fail(). A new command is a
// function and one row of the table in commands.cpp; the usage text is made
// from the table.
#pragma once

#include <ostream>
#include <string_view>

#include "tools/host/session.h"

namespace trellishost {

struct Command {
  const char* name;
  const char* synopsis;  // the usage's left column: the name and the arguments
  const char* summary;   // its right column; "\n" continues on the next line
  int (*run)(const Options& options);
};

// nullptr when no command has that name.
const Command* findCommand(std::string_view name);

// The usage text: the global options, then every command with its summary.
void printUsage(std::ostream& out);

}  // namespace trellishost
