// The 64-bit values the content database stores (sizes, times, version
// stamps) and the arithmetic on them that never overflows.
//
// No stored size, mtime or globaltime is ever kStoredValueLimit or more: no
// real file or clock makes one, the headroom keeps "the old value plus one"
// from overflowing, and within that range the merge's unsigned comparisons
// and the store's signed ones agree. Values from a peer at or above the limit
// are rejected before they reach a row. ftime is the host's date and may be
// negative; the overall size saturates at the int64_t limits instead of
// wrapping.
#pragma once

#include <cstdint>
#include <limits>

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

// 2^62: the first size, mtime or globaltime the database never holds.
constexpr uint64_t kStoredValueLimit = uint64_t{1} << 62;

// Adds a size to the overall size, saturating instead of wrapping; sizes
// below 1 change nothing.
int64_t addToOverallSize(int64_t overall, int64_t size);
// Subtracts a size (when positive) from the overall size, saturating.
int64_t subtractFromOverallSize(int64_t overall, int64_t size);

// The version stamp that follows `old` at wall-clock time `now`: the larger
// of now and old + 1 (saturating at the largest value), so a row's stamp
// strictly grows with every local change even when the clock stands still or
// lags behind a stamp that came from a peer.
int64_t nextVersionStamp(int64_t old, int64_t now);

// Now in milliseconds, as every stamp is made: whole seconds times 1000.
int64_t nowMilliseconds();
