#include "content/stored_values.h"

#include "foundation/clock.h"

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
