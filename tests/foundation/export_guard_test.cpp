// The guard of the exported functions: a throwing body gives one Error line
// and the fallback, and nothing escapes, not even from the logging.
#include "foundation/export_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/log.h"
#include "support/log_capture.h"

using namespace trellis::foundation;

namespace {

// The guard takes its fallback as a plain value or as a function to call. Returning -7 here, not
// the 0 passed as a value, shows which of the two forms was used.
int64_t fallbackValue() noexcept { return -7; }

TEST(ExportGuard, ThrowingBodiesGiveTheFallbackAndOneErrorLine) {
  struct Case {
    const char* what;
    void (*thrower)();
    const char* line;
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("boom"); }, "trellis_x: boom"},
      {"anything else", [] { throw 42; }, "trellis_x: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const auto body = [&]() -> int64_t {
      c.thrower();
      return 1;
    };
    // The body's own result is 1, so a 0 can come only from the fallback.
    EXPECT_EQ(guardExport("trellis_x", body, int64_t{0}), 0);
    EXPECT_EQ(guardExport("trellis_x", body, fallbackValue), -7);
    guardExport("trellis_x", [&] { c.thrower(); });
    // Three guarded calls, three equal lines: the form without a fallback reports its exception as
    // well.
    EXPECT_EQ(log.texts(TRELLIS_LOG_ERROR), (std::vector<std::string>(3, c.line)));
  }
}

TEST(ExportGuard, ResultsOfBodiesThatReturnPassThrough) {
  LogCapture log;
  EXPECT_EQ(guardExport(
                "trellis_x", [] { return int64_t{5}; }, fallbackValue),
            5);
  bool ran = false;
  guardExport("trellis_x", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(log.lines().empty());
}

TEST(ExportGuard, ALogCallbackThatThrowsIsSwallowed) {
  // This sink throws while the guard reports the first exception, so a second one starts inside
  // the handling of the first.
  setLogSink(nullptr, [](void*, int32_t, const char*) { throw std::runtime_error("host"); });
  EXPECT_FALSE(guardExport(
      "trellis_x", []() -> bool { throw std::runtime_error("boom"); }, false));
  // The sink outlives the test unless it is removed.
  setLogSink(nullptr, nullptr);
}

}  // namespace
