#include "foundation/clock.h"

#include <atomic>
#include <ctime>
#include <stdexcept>

namespace {
std::atomic<UnixTimeSource> unixTimeOverride{nullptr};
std::atomic<NanosecondSource> nanosecondOverride{nullptr};
}  // namespace

uint32_t currentUnixTime() {
  if (UnixTimeSource source = unixTimeOverride.load(std::memory_order_acquire)) return source();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec));
}

int64_t nowNanoseconds() {
  if (NanosecondSource source = nanosecondOverride.load(std::memory_order_acquire)) return source();
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
    throw std::runtime_error("Could not query perf counter");
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Stopwatch& Stopwatch::start() {
  startNs_ = -1;
  startNs_ = nowNanoseconds();
  return *this;
}

double Stopwatch::elapsedSeconds() const {
  if (startNs_ == -1) throw std::logic_error("Stopwatch not started");
  const uint64_t elapsed = static_cast<uint64_t>(nowNanoseconds() - startNs_);
  return static_cast<double>(elapsed) * 1e-9;
}

void setClockSourcesForTesting(UnixTimeSource unixTime, NanosecondSource nanoseconds) {
  unixTimeOverride.store(unixTime, std::memory_order_release);
  nanosecondOverride.store(nanoseconds, std::memory_order_release);
}
