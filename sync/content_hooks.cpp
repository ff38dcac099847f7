// Installs the sync engine's entry points into the content store while the
// library loads, before any export can run (content/sync_hooks.h). The tests
// link the whole static library, so this runs there too.
#include "content/sync_hooks.h"
#include "sync/file_transfers.h"
#include "sync/sync_service.h"

namespace {

void notifyContentChanged() { SyncService::notifyContentChanged(); }
void requeryConnections() { SyncService::requeryConnections(); }
void setMeteredSizeLimit(int64_t limit) { SyncService::instance().setMeteredSizeLimit(limit); }

constexpr SyncHooks kEngineHooks{notifyContentChanged, requeryConnections, setMeteredSizeLimit,
                                 removeReceivedFilesPutBack};

struct InstallHooks {
  InstallHooks() { installSyncHooks(&kEngineHooks); }
};
const InstallHooks installHooks;

}  // namespace
