// The log sink: the one process-wide place where log lines go to the host.
//
// Any thread may log. The host's function runs on the logging thread, outside
// the sink's lock, so a host function that logs again does not deadlock. Lines
// logged before setLogSink has run are dropped. Every control character of a
// line (below 0x20, and 0x7F) reaches the host as \xNN
// (escapeControlCharacters), so text from a peer or a server inside a line
// never splits it or forges another.
#pragma once

#include <cstdint>
#include <string>

#include "api/trellis.h"

namespace trellis::foundation {

enum class LogLevel : int32_t {
  Verbose = TRELLIS_LOG_VERBOSE,
  Error = TRELLIS_LOG_ERROR,
};

// Replaces the host's pair; a null function drops every later line.
void setLogSink(void* context, TrellisLogCallback function);

void logMessage(const std::string& text);
void logError(const std::string& text);

// Logs "text: <system text for code> (code)" at level Error. On this platform
// the code is an errno value.
void logSystemError(const std::string& text, int code);

// Logs "operation (path): <strerror(errno)> (errno)" at level Error, for the
// errno of the call that just failed.
void logErrnoError(const std::string& path, const std::string& operation);

}  // namespace trellis::foundation
