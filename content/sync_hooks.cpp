#include "content/sync_hooks.h"

#include <atomic>

#include "sync/sync_service.h"

namespace {

void defaultNotifyContentChanged() { SyncService::notifyContentChanged(); }
void defaultRequeryConnections() { SyncService::requeryConnections(); }
void defaultSetMeteredSizeLimit(int64_t limit) {
  SyncService::instance().setMeteredSizeLimit(limit);
}

constexpr SyncHooks kDefaultHooks{defaultNotifyContentChanged, defaultRequeryConnections,
                                  defaultSetMeteredSizeLimit};

std::atomic<const SyncHooks*> installedHooks{&kDefaultHooks};

}  // namespace

const SyncHooks& syncHooks() { return *installedHooks.load(std::memory_order_acquire); }

void setSyncHooksForTesting(const SyncHooks* hooks) {
  installedHooks.store(hooks != nullptr ? hooks : &kDefaultHooks, std::memory_order_release);
}
