// The rules by which the content store frees local storage: how old a file
// may grow under an age label, how far the overall size is brought down once
// it exceeds the maximum, and how long an expired row is kept.
//
// Pure functions; the operations themselves are members of ContentStore
// (content_store.h, implemented in shrinking.cpp).
#pragma once

#include <cstdint>
#include <optional>

namespace trellis::content {

// Once over the maximum, the overall size is brought 10% below it, but never
// more than this many bytes below it.
constexpr int64_t kMaxSizeReductionBytes = 10'000'000;

// Expired rows stay as tombstones (so the expiry reaches the peers) for 93
// days after their last stamp, then they are purged.
constexpr int64_t kExpiredRetentionSeconds = 8'035'200;

// The size that unloading aims for when the overall size exceeds
// `maxOverallSize`: the larger of 90% of it (truncated toward zero) and the
// maximum less kMaxSizeReductionBytes. Defined for every value, without
// overflow.
int64_t sizeShrinkTarget(int64_t maxOverallSize);

// The stamp below which a file of an age label has expired, at `nowMs`, for
// an age in seconds. Empty when the age expires nothing: a negative age, one
// whose milliseconds overflow, or one longer than the time since 1970.
std::optional<int64_t> ageCutoff(int64_t nowMs, int64_t ageSeconds);

// The stamp below which an Expired row is purged, at `nowSeconds`.
int64_t expiredPurgeCutoff(int64_t nowSeconds);

}  // namespace trellis::content
