// The content store's calls into the sync engine.
//
// The content store lies below the sync engine and includes nothing of it.
// The engine installs its SyncHooks here while the library loads
// (sync/wiring.cpp), before any export can run; until then, and in a program
// that links the content store without the engine, this class's own calls do
// nothing. Writing operations call notifyContentChanged after COMMIT and
// after closing their connection; shrinking and unshrinking call
// requeryConnections when they changed something; trellis_configure hands
// every metered limit to setMeteredSizeLimit, and the paths at which its
// recovery of an operation cut off by a crash put files back (where that
// operation had taken them from) to filesPutBack. A failed (rolled back)
// operation calls nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class SyncHooks {
 public:
  virtual void notifyContentChanged() {}
  virtual void requeryConnections() {}
  virtual void setMeteredSizeLimit(int64_t /*limit*/) {}
  virtual void filesPutBack(const std::vector<std::string>& /*paths*/) {}

 protected:
  // Never deleted through this class: installed hooks live as long as they
  // are installed.
  ~SyncHooks() = default;
};

// The hooks in use: those of the test seam, else those installed, else
// no-ops. Any thread may call them; the hooks themselves follow the sync
// engine's rules (host threads, one call at a time).
SyncHooks& syncHooks();

// For the sync engine, while the library loads; null gives back the no-ops.
// `hooks` must stay alive for the rest of the process.
void installSyncHooks(SyncHooks* hooks);

// Test seam: `hooks` must stay alive while installed; null gives back the
// installed hooks.
void setSyncHooksForTesting(SyncHooks* hooks);
