/*
 * Replaces the process-wide log sink with recording callbacks and checks what arrives there. The
 * tests cover delivery and level, a callback that calls back into the logger, the form of error
 * lines and the escaping of control characters. Tests that install a sink on a local object remove
 * it before returning, because the logger would otherwise keep a pointer to a dead object.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/log_capture.h"

using namespace trellis::foundation;

namespace {

struct Recorder {
  int calls = 0;
  int32_t level = 0;
  std::string text;
};

// The context pointer given to setLogSink comes back unchanged, which is how a plain function
// finds its Recorder.
void record(void* context, int32_t level, const char* text) {
  auto* r = static_cast<Recorder*>(context);
  ++r->calls;
  r->level = level;
  r->text = text;
}

TEST(LogSink, LineBeforeSinkIsDroppedAndLaterLinesArriveOnceWithTheirLevel) {
  setLogSink(nullptr, nullptr);
  logMessage("nobody hears this");
  Recorder r;
  setLogSink(&r, record);
  // Installing a sink does not replay the line logged before.
  EXPECT_EQ(r.calls, 0);
  logMessage("progress");
  EXPECT_EQ(r.calls, 1);
  // Levels are character codes, 'V' for ordinary lines and 'E' for errors.
  EXPECT_EQ(r.level, 'V');
  EXPECT_EQ(r.text, "progress");
  logError("failure");
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(r.level, 'E');
  setLogSink(nullptr, nullptr);
}

struct Reentrant {
  int depth = 0;
  std::vector<std::string> lines;
};

void logAgain(void* context, int32_t, const char* text) {
  auto* r = static_cast<Reentrant*>(context);
  // Stored before logging again, so "outer" comes first in the list.
  r->lines.push_back(text);
  // Only the first delivery logs again; the nested one finds depth at 1 and returns, which ends
  // the recursion after two lines.
  if (r->depth++ == 0) {
    // A host callback that logs, and even replaces the sink, must not deadlock.
    logMessage("from inside the callback");
    setLogSink(context, logAgain);
  }
}

TEST(LogSink, CallbackThatLogsAgainDoesNotDeadlock) {
  Reentrant r;
  setLogSink(&r, logAgain);
  logMessage("outer");
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "outer");
  EXPECT_EQ(r.lines[1], "from inside the callback");
  setLogSink(nullptr, nullptr);
}

TEST(LogSink, ErrorLineForms) {
  LogCapture log;
  // logErrnoError takes its code from errno, so no other call may come between; logSystemError
  // gets the code as an argument.
  errno = ENOENT;
  logErrnoError("/no/such", "Error during open");
  logSystemError("Something failed", EACCES);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, TRELLIS_LOG_ERROR);
  EXPECT_EQ(lines[0].text, "Error during open (/no/such): No such file or directory (2)");
  EXPECT_EQ(lines[1].text, "Something failed: Permission denied (13)");
}

// A name from a peer holding "\nfinished ID" cannot forge a line: every
// control character reaches the host as \xNN, the rest as it was.
TEST(LogSink, ControlCharactersReachTheHostEscaped) {
  // Backslashes and bytes from 0x80 up pass unchanged, so UTF-8 names stay readable. The explicit
  // length of 3 keeps the null byte in "a\0b", which would otherwise end the text.
  const struct {
    std::string logged;
    std::string delivered;
  } cases[] = {
      {"Connection fully established to Desk\nfinished F00D",
       "Connection fully established to "
       "Desk\\x0Afinished F00D"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\tcr\rdel\x7F esc\x1B", "tab\\x09cr\\x0Ddel\\x7F esc\\x1B"},
      {"back\\slash, caf\xC3\xA9 and \x80\xFF", "back\\slash, caf\xC3\xA9 and \x80\xFF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Recorder r;
    setLogSink(&r, record);
    logError(c.logged);
    EXPECT_EQ(r.text, c.delivered);
    EXPECT_EQ(r.calls, 1);
  }
  setLogSink(nullptr, nullptr);
}

}  // namespace
