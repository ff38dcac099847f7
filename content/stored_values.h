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

// localtime, the column the metadata exchange selects rows by (a peer asks
// for the rows whose localtime is at or after a time this store gave it),
// follows one rule for every row this device writes, whether it adds,
// changes or merges it: the clock when the write transaction began
// (`transactionNow`), raised to the localtime floor. ftime and globaltime
// keep their own stamps (a new file's strictly increasing stamp, the version
// rule), so a batch of files added within one second never puts rows ahead
// of the clock. The floor is the highest time this process handed a peer as
// the start of its next request, or stamped into rows it moved on; after the
// clock is set back, new rows still land at or after every such time, so
// none falls below a time a peer asks from.
int64_t rowLocaltime(int64_t transactionNow);
// Raises the floor to `time` (never lowers it). Any thread.
void raiseLocaltimeFloor(int64_t time);
int64_t localtimeFloor();
// Test seam: the floor a process starts with (none).
void resetLocaltimeFloorForTesting();
