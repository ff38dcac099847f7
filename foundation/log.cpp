#include "foundation/log.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "foundation/strings.h"

namespace trellis::foundation {

namespace {

struct LogSink {
  std::recursive_mutex mutex;
  void* context = nullptr;
  TrellisLogCallback function = nullptr;
};

// Never destroyed: the network threads may still log while exit() runs the
// static destructors.
LogSink& sink() {
  static LogSink* const instance = new LogSink;
  return *instance;
}

// Created while the library loads, before any export can run.
[[maybe_unused]] LogSink& loadTimeSink = sink();

bool isControlCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

void deliver(LogLevel level, const std::string& line) {
  // Lines carry text from peers and servers (names, file ids, addresses);
  // written as \xNN, a control character in it cannot forge a line of a
  // host that reads the log line by line.
  std::string escaped;
  const bool needsEscape = std::any_of(line.begin(), line.end(), isControlCharacter);
  if (needsEscape) escaped = escapeControlCharacters(line);
  const std::string& text = needsEscape ? escaped : line;
  LogSink& s = sink();
  void* context;
  TrellisLogCallback function;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    context = s.context;
    function = s.function;
  }
  if (function != nullptr) function(context, static_cast<int32_t>(level), text.c_str());
}

}  // namespace

void setLogSink(void* context, TrellisLogCallback function) {
  LogSink& s = sink();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.context = context;
  s.function = function;
}

void logMessage(const std::string& text) { deliver(LogLevel::Verbose, text); }

void logError(const std::string& text) { deliver(LogLevel::Error, text); }

void logSystemError(const std::string& text, int code) {
  logError(formatString("%s: %s (%d)", text.c_str(), systemErrorText(code).c_str(), code));
}

void logErrnoError(const std::string& path, const std::string& operation) {
  const int code = errno;
  const std::string what = formatString("%s (%s)", operation.c_str(), path.c_str());
  logError(formatString("%s: %s (%d)", what.c_str(), systemErrorText(code).c_str(), code));
}

}  // namespace trellis::foundation
