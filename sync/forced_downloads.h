// Forced downloads, the content-store side: making given files wanted again.
// SyncService's forceDownload, forceSync and isSyncingPendingFiles are in
// forced_downloads.cpp.
//
// Host threads only, like every content call.
#pragma once

#include <string>
#include <vector>

#include "content/content_store.h"

namespace trellis::sync {

// ContentStore::markForDownload: in one transaction, every Unloaded file
// among `ids` becomes Pending and its size (when above 0) enters the overall
// size; files in other states and unknown ids are left alone, and the
// overall size is written back in every case. No stamp changes and nobody is
// notified: wanting a file here is no change of metadata. False when it
// failed (rolled back, logged).
bool markForDownload(const content::ContentStore& store, const std::vector<std::string>& ids);

}  // namespace trellis::sync
