#include "content/sync_hooks.h"

#include <atomic>

namespace {

class NoHooks final : public SyncHooks {};

// Constant-initialised and trivially destroyed, so they are in place before
// any load-time initialiser installs hooks and stay so while exit() runs
// static destructors.
constinit NoHooks noHooks;
constinit std::atomic<SyncHooks*> installedHooks{&noHooks};
constinit std::atomic<SyncHooks*> testHooks{nullptr};

}  // namespace

SyncHooks& syncHooks() {
  if (SyncHooks* hooks = testHooks.load(std::memory_order_acquire)) return *hooks;
  return *installedHooks.load(std::memory_order_acquire);
}

void installSyncHooks(SyncHooks* hooks) {
  installedHooks.store(hooks != nullptr ? hooks : &noHooks, std::memory_order_release);
}

void setSyncHooksForTesting(SyncHooks* hooks) { testHooks.store(hooks, std::memory_order_release); }
