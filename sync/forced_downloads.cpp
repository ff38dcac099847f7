// Forced downloads, forced sync and the sync status: what the host can ask
// for beyond the automatic scheduling.
#include "sync/forced_downloads.h"

#include <utility>

#include "content/file_rows.h"
#include "content/stored_values.h"
#include "sync/pending_files.h"
#include "sync/sync_service.h"

using trellis::content::addToOverallSize;
using trellis::content::ContentStore;
using trellis::content::Database;
using trellis::content::fileSize;
using trellis::content::FileState;
using trellis::content::fileState;
using trellis::content::markPending;
using trellis::content::readOverallSize;
using trellis::content::writeOverallSize;
using trellis::content::WriteTransaction;

namespace trellis::sync {

bool markForDownload(const ContentStore& store, const std::vector<std::string>& ids) {
  return store.runWrite("Marking files for download", [&](Database& db, WriteTransaction&) {
    int64_t overall = readOverallSize(db);
    for (const std::string& id : ids) {
      if (fileState(db, id) != FileState::Unloaded) continue;
      overall = addToOverallSize(overall, fileSize(db, id));
      markPending(db, id);
    }
    writeOverallSize(db, overall);
  });
}

void SyncService::forceDownload(std::vector<std::string> ids) {
  downloads_.forceDownload(std::move(ids));
}

void SyncService::forceSync() {
  forceDownload(pendingIdsExceptTrash(store_));
  requestPeersToDownload();
}

void SyncService::requestPeersToDownload() { uploads_.requestPeersToDownload(); }

bool SyncService::isSyncingPendingFiles() const {
  return downloads_.isDownloading() || uploads_.isUploading();
}

}  // namespace trellis::sync
