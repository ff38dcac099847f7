// The content store's calls into the sync engine.
//
// The store never calls SyncService directly: it goes through these hooks,
// which by default reach SyncService::notifyContentChanged,
// SyncService::requeryConnections and SyncService::setMeteredSizeLimit. Tests
// replace them (for example with counters) to see exactly which operations
// notify. Writing operations call notifyContentChanged after COMMIT and after
// closing their connection; a failed (rolled back) operation calls nothing.
#pragma once

#include <cstdint>

struct SyncHooks {
  void (*notifyContentChanged)();
  void (*requeryConnections)();
  void (*setMeteredSizeLimit)(int64_t limit);
};

// The hooks in use. Any thread may call them; the hooks themselves follow the
// sync engine's rules (host threads, one call at a time).
const SyncHooks& syncHooks();

// Test seam: `hooks` must stay alive while installed; null restores the
// defaults.
void setSyncHooksForTesting(const SyncHooks* hooks);
