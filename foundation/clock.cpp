/*
 * Both clocks read the platform object, so whatever it supplies also drives Stopwatch.
 */
#include "foundation/clock.h"

#include <stdexcept>

#include "foundation/platform.h"

uint32_t currentUnixTime() { return platform().unixTime(); }

int64_t nowNanoseconds() { return platform().monotonicNanoseconds(); }

Stopwatch& Stopwatch::start() {
  // Cleared first, so that a throw from the clock leaves the stopwatch unstarted instead of
  // keeping the earlier start.
  startNs_ = -1;
  startNs_ = nowNanoseconds();
  return *this;
}

double Stopwatch::elapsedSeconds() const {
  if (startNs_ == -1) throw std::logic_error("Stopwatch not started");
  const uint64_t elapsed = static_cast<uint64_t>(nowNanoseconds() - startNs_);
  return static_cast<double>(elapsed) * 1e-9;
}
