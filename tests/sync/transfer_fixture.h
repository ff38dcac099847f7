// A sync fixture for download scheduling and transfers: rows seeded into the
// real store, peers welcomed with chosen flags, offers and receipt reports
// posted as the network layer posts them.
#pragma once

#include <string>
#include <vector>

#include "support/row_seeder.h"
#include "sync/sync_fixture.h"

namespace sync_test {

class TransferTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    ASSERT_TRUE(store().ensureDatabase());
  }

  // A Pending row (no copy here) of `size` bytes in version `mtime`.
  void seedPending(const std::string& id, int64_t size, int64_t mtime = 7000, int64_t ftime = 0,
                   std::vector<std::string> labels = {}) {
    content_test::SeedFile row;
    row.id = id;
    row.name = id + ".txt";
    row.extension = "txt";
    row.size = size;
    row.state = trellis::content::FileState::Pending;
    row.ftime = ftime;
    row.mtime = mtime;
    row.labels = std::move(labels);
    content_test::seedFile(dbPath(), row);
  }
  void seedRow(content_test::SeedFile row) { content_test::seedFile(dbPath(), row); }

  // Welcomes the peers and forgets what answering them sent.
  void connect(const std::vector<std::pair<ClientId, WelcomeFlags>>& peers) {
    for (const auto& [peer, flags] : peers) postWelcome(peer, flags);
    continueSync();
    network.take();
  }

  void postOffer(const ClientId& peer, const std::vector<std::string>& ids) {
    auto offer = std::make_unique<proto::FileExistanceMessage>();
    for (const std::string& id : ids) offer->add_file_ids(id);
    post(peer, trellisproto::MSG_FILE_EXISTANCE, std::move(offer));
  }

  // The receipt of a file whose content the network wrote to a temporary
  // file of the incoming directory; returns that file's path.
  std::string postReceipt(const ClientId& peer, const std::string& id,
                          const std::string& contents) {
    const std::string path = content_test::writeFile(
        root / ("incoming/" + id + "-" + std::to_string(++receipts_) + ".tmp"), contents);
    auto report = std::make_unique<proto::FileTransferMessage>();
    report->set_file_id(id);
    report->set_path(path);
    report->set_failed(false);
    post(peer, trellisproto::MSG_FILE_TRANSFER, std::move(report));
    return path;
  }
  void postFailedReceipt(const ClientId& peer, const std::string& id) {
    auto report = std::make_unique<proto::FileTransferMessage>();
    report->set_file_id(id);
    report->set_failed(true);
    post(peer, trellisproto::MSG_FILE_TRANSFER, std::move(report));
  }

  // The ids of the file requests (2000) among `sent`, to `peer` only when
  // given.
  static std::vector<std::string> requestedIds(const std::vector<Sent>& sent,
                                               const ClientId* peer = nullptr) {
    std::vector<std::string> ids;
    for (const Sent& s : sent) {
      if (s.type != trellisproto::MSG_REQUEST_FILE_TRANSFER) continue;
      if (peer != nullptr && s.peer != *peer) continue;
      ids.push_back(s.as<proto::RequestFileTransferMessage>().file_id());
    }
    return ids;
  }
  // The peers that were sent `type` among `sent`, in order.
  static std::vector<ClientId> peersSent(const std::vector<Sent>& sent, int32_t type) {
    std::vector<ClientId> peers;
    for (const Sent& s : sent) {
      if (s.type == type) peers.push_back(s.peer);
    }
    return peers;
  }
  // The last file-existence request (1100) among `sent`.
  static const proto::RequestFileExistanceMessage* lastRequest(const std::vector<Sent>& sent) {
    const proto::RequestFileExistanceMessage* request = nullptr;
    for (const Sent& s : sent) {
      if (s.type == trellisproto::MSG_REQUEST_FILE_EXISTANCE) {
        request = &s.as<proto::RequestFileExistanceMessage>();
      }
    }
    return request;
  }

  std::string fileState(const std::string& id) {
    const content_test::Rows rows =
        content_test::sqlRows(dbPath(), "SELECT state FROM files WHERE id = '" + id + "'");
    return rows.empty() ? "none" : rows[0][0];
  }

 private:
  int receipts_ = 0;
};

}  // namespace sync_test
