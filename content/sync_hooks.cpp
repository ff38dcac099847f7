#include "content/sync_hooks.h"

#include <atomic>

namespace {

constexpr SyncHooks kNoHooks{[] {}, [] {}, [](int64_t) {}, [](const std::vector<std::string>&) {}};

// Both are constant-initialised, so they are in place before any load-time
// initialiser installs hooks.
std::atomic<const SyncHooks*> installedHooks{&kNoHooks};
std::atomic<const SyncHooks*> testHooks{nullptr};

}  // namespace

const SyncHooks& syncHooks() {
  if (const SyncHooks* hooks = testHooks.load(std::memory_order_acquire)) return *hooks;
  return *installedHooks.load(std::memory_order_acquire);
}

void installSyncHooks(const SyncHooks* hooks) {
  installedHooks.store(hooks != nullptr ? hooks : &kNoHooks, std::memory_order_release);
}

void setSyncHooksForTesting(const SyncHooks* hooks) {
  testHooks.store(hooks, std::memory_order_release);
}
