/*
 * Checks the wall clock and the stopwatch against fixed time sources put in by ClockOverride, and
 * against the real clocks once the override has ended.
 */
#include "foundation/clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "support/platform_override.h"

namespace {

// As a signed 32-bit number this would be -16, so a signed conversion on the way would fail the
// test.
uint32_t fixedSeconds() { return 0xFFFFFFF0u; }  // past 2038
int64_t fakeNanos = 0;
int64_t fakeClock() { return fakeNanos; }

TEST(Clock, WallClockIsNearTheSystemTimeAndSeamReplacesIt) {
  const uint32_t now = currentUnixTime();
  EXPECT_GT(now, 1700000000u);
  {
    ClockOverride clock(fixedSeconds, nullptr);
    EXPECT_EQ(currentUnixTime(), 0xFFFFFFF0u);
    // Milliseconds are made in 64 bits from the unsigned seconds.
    EXPECT_EQ(unixTimeMillis(), int64_t{0xFFFFFFF0} * 1000);
  }
  EXPECT_GE(currentUnixTime(), now);
}

TEST(Stopwatch, ThrowsUntilStartedThenMeasuresTheMonotonicClock) {
  Stopwatch watch;
  EXPECT_FALSE(watch.started());
  try {
    watch.elapsedSeconds();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Stopwatch not started");
  }
  // Days of uptime: the interval must come out exact.
  fakeNanos = int64_t{86400} * 30 * 1000000000;
  std::optional<ClockOverride> clock(std::in_place, nullptr, fakeClock);
  watch.start();
  fakeNanos += 1500000000;
  EXPECT_DOUBLE_EQ(watch.elapsedSeconds(), 1.5);
  // The fake clock stands still, so it has to go before the second stopwatch can measure real
  // time.
  clock.reset();

  Stopwatch real;
  real.start();
  EXPECT_GE(real.elapsedSeconds(), 0.0);
  EXPECT_LT(real.elapsedSeconds(), 60.0);
}

}  // namespace
