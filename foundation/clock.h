// The wall clock, the monotonic nanosecond clock and Stopwatch.
//
// Stored times are signed 64-bit milliseconds since 1970, always whole
// seconds: currentUnixTime() * 1000 (see unixTimeMillis). Durations come from
// nowNanoseconds, which is monotonic and unrelated to the wall clock.
#pragma once

#include <cstdint>

// Whole seconds since 1970-01-01 UTC, kept as the low 32 bits: the
// platform's wall clock (foundation/platform.h).
uint32_t currentUnixTime();

// currentUnixTime() in milliseconds, as every stamp of the system is made.
inline int64_t unixTimeMillis() {
  return static_cast<int64_t>(uint64_t{currentUnixTime()} * 1000u);
}

// The platform's monotonic clock (CLOCK_MONOTONIC) in nanoseconds.
int64_t nowNanoseconds();

class Stopwatch {
 public:
  // Restarts the stopwatch; returns it for chaining.
  Stopwatch& start();
  // Seconds since start(); throws std::logic_error "Stopwatch not started".
  double elapsedSeconds() const;
  bool started() const { return startNs_ != -1; }

 private:
  int64_t startNs_ = -1;
};
