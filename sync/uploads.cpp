/*
 * Answers peers that want files from this client and tracks which of them are still expected to
 * fetch. Each request handler has a helper consult the store, wraps the result in a message and
 * passes it to network_. Offering files, being asked for one and asking peers to download all put
 * a peer in uploadingTo_; its finish message or its goodbye takes it out, and isUploading reads
 * that set.
 */
#include "sync/uploads.h"

#include <memory>
#include <utility>

#include "sync/file_transfers.h"
#include "sync/pending_files.h"
#include "trellisproto/message_type.h"
#include "trellisproto/proto/file_existance_message.pb.h"
#include "trellisproto/proto/file_transfer_message.pb.h"
#include "trellisproto/proto/request_download_files_message.pb.h"
#include "trellisproto/proto/request_file_existance_message.pb.h"
#include "trellisproto/proto/request_file_transfer_message.pb.h"

using trellisnet::ClientId;
using trellisnet::OutgoingMessage;
using trellisproto::proto::FileExistanceMessage;
using trellisproto::proto::FileTransferMessage;
using trellisproto::proto::RequestFileExistanceMessage;
using trellisproto::proto::RequestFileTransferMessage;

using trellis::content::ContentStore;

namespace trellis::sync {

Uploads::Uploads(ContentStore& store, SyncNetwork& network, const PeerTable& peers)
    : store_(store), network_(network), peers_(peers) {}

void Uploads::onRequestFileExistance(const RequestFileExistanceMessage& request,
                                     const ClientId& sender) {
  std::unique_ptr<FileExistanceMessage> reply =
      buildFileExistanceReply(store_, request, peers_.transferSizeLimit(sender));
  // Tested before the std::move below, which leaves reply null. An empty answer is still sent, but
  // a peer offered nothing is not marked as fetching.
  if (reply->file_ids_size() > 0) uploadingTo_.insert(sender);
  network_.send(OutgoingMessage(sender, trellisproto::MSG_FILE_EXISTANCE, std::move(reply)));
}

void Uploads::onRequestFileTransfer(const RequestFileTransferMessage& request,
                                    const ClientId& sender) {
  uploadingTo_.insert(sender);
  auto order = std::make_unique<FileTransferMessage>();
  order->set_file_id(request.file_id());
  // An empty path still opens the stream, which the link aborts at once.
  order->set_path(
      pathForTransfer(store_, request.file_id(), static_cast<int64_t>(request.mtime())));
  network_.sendFile(OutgoingMessage(sender, trellisproto::MSG_FILE_TRANSFER, std::move(order)));
}

// The set holds a peer once however many files it asked for, so one finish message clears it, and
// erasing an absent peer does nothing.
void Uploads::onNotifyFinishedDownloadFiles(const ClientId& sender) { uploadingTo_.erase(sender); }

void Uploads::requestPeersToDownload() {
  for (const ClientId& peer : peers_.ids()) {
    uploadingTo_.insert(peer);
    network_.send(
        OutgoingMessage(peer, trellisproto::MSG_REQUEST_DOWNLOAD_FILES,
                        std::make_unique<trellisproto::proto::RequestDownloadFilesMessage>()));
  }
}

void Uploads::forgetPeer(const ClientId& peer) { uploadingTo_.erase(peer); }

}  // namespace trellis::sync
