#include "content/stored_values.h"

#include <algorithm>
#include <atomic>

#include "foundation/clock.h"

namespace {

std::atomic<int64_t> floorMs{0};

}  // namespace

int64_t addToOverallSize(int64_t overall, int64_t size) {
  if (size <= 0) return overall;
  return overall > kMaxInt64 - size ? kMaxInt64 : overall + size;
}

int64_t subtractFromOverallSize(int64_t overall, int64_t size) {
  if (size <= 0) return overall;
  return overall < kMinInt64 + size ? kMinInt64 : overall - size;
}

int64_t nextVersionStamp(int64_t old, int64_t now) {
  if (now > old) return now;
  return old == kMaxInt64 ? kMaxInt64 : old + 1;
}

int64_t nowMilliseconds() { return unixTimeMillis(); }

int64_t rowLocaltime(int64_t transactionNow) { return std::max(transactionNow, floorMs.load()); }

void raiseLocaltimeFloor(int64_t time) {
  int64_t current = floorMs.load();
  while (time > current && !floorMs.compare_exchange_weak(current, time)) {
  }
}

int64_t localtimeFloor() { return floorMs.load(); }

void resetLocaltimeFloorForTesting() { floorMs = 0; }
