// Forced downloads, forced sync and the sync status: what the host can ask
// for beyond the automatic scheduling.
#include "sync/forced_downloads.h"

#include <utility>

#include "content/file_rows.h"
#include "content/stored_values.h"
#include "sync/pending_files.h"
#include "sync/sync_network.h"
#include "sync/sync_service.h"
#include "trellisproto/message_type.h"
#include "trellisproto/proto/request_download_files_message.pb.h"

using trellisnet::ClientId;
using trellisnet::OutgoingMessage;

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
  markForDownload(ContentStore::instance(), ids);
  for (std::string& id : ids) forcedDownloads_.insert(std::move(id));
  // Every peer is asked again; these ids, when Pending, go out forced.
  queryAllConnections();
}

void SyncService::forceSync() {
  forceDownload(pendingIdsExceptTrash(ContentStore::instance()));
  requestPeersToDownload();
}

void SyncService::requestPeersToDownload() {
  for (const ClientId& peer : connectedPeerIds()) {
    uploadingTo_.insert(peer);
    syncNetwork().send(
        OutgoingMessage(peer, trellisproto::MSG_REQUEST_DOWNLOAD_FILES,
                        std::make_unique<trellisproto::proto::RequestDownloadFilesMessage>()));
  }
}

bool SyncService::isSyncingPendingFiles() const {
  return !downloadingFrom_.empty() || !uploadingTo_.empty();
}
