// Test helpers for the sync engine: a network seam that records what the
// engine sends, records posted the way the network layer posts them, and a
// fixture with the real ContentStore::instance() configured on a scratch
// root. Every test case runs in its own process, so each starts with a fresh
// SyncService.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "content/content_store.h"
#include "net/platform/client_id.h"
#include "net/transport/outgoing_message.h"
#include "support/content_fixture.h"
#include "sync/sync_network.h"
#include "sync/sync_service.h"
#include "trellisproto/message_type.h"
#include "trellisproto/messages.h"

namespace sync_test {

namespace proto = trellisproto::proto;
using trellisnet::ClientId;
using trellisnet::OutgoingMessage;

// One message the engine handed to the network.
struct Sent {
  ClientId peer;
  int32_t type = -1;
  std::shared_ptr<google::protobuf::MessageLite> message;
  bool asFile = false;  // through sendFile

  template <typename Message>
  const Message& as() const {
    return dynamic_cast<const Message&>(*message);
  }
};

// Installed as the engine's network while alive, or (Install::No) only
// handed to the engine's owners a test builds itself.
class RecordingNetwork : public trellis::sync::SyncNetwork {
 public:
  enum class Install { Yes, No };
  explicit RecordingNetwork(Install install = Install::Yes) : installed_(install == Install::Yes) {
    if (installed_) trellis::sync::setSyncNetworkForTesting(this);
  }
  ~RecordingNetwork() override {
    if (installed_) trellis::sync::setSyncNetworkForTesting(nullptr);
  }
  RecordingNetwork(const RecordingNetwork&) = delete;
  RecordingNetwork& operator=(const RecordingNetwork&) = delete;

  void send(OutgoingMessage&& message) override { record(std::move(message), false); }
  void sendFile(OutgoingMessage&& message) override { record(std::move(message), true); }
  void notifyIncomingAvailable() override { ++incomingAvailable_; }
  void expectFile(const ClientId& peer, const std::string& fileId, int64_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_.push_back({peer, fileId, size});
  }
  int64_t queuedBytes(const ClientId& peer) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer == queuedPeer_ ? queued_ : 0;
  }
  void notifyWhenWritten(const ClientId& peer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notifyWhenWritten_.push_back(peer);
  }
  // What queuedBytes reports for one peer (0 for every other).
  void setQueuedBytes(const ClientId& peer, int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    queuedPeer_ = peer;
    queued_ = bytes;
  }
  // The peers notifyWhenWritten was called for since the last call.
  std::vector<ClientId> takeNotifyWhenWritten() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(notifyWhenWritten_, {});
  }
  std::string incomingDirectory() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return incoming_;
  }
  void setIncomingDirectory(std::string directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    incoming_ = std::move(directory);
  }

  // Every message sent since the last take(), oldest first.
  std::vector<Sent> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(sent_, {});
  }
  // The types of take(), for quick comparisons.
  std::vector<int32_t> takeTypes() {
    std::vector<int32_t> types;
    for (const Sent& sent : take()) types.push_back(sent.type);
    return types;
  }
  int incomingAvailable() const { return incomingAvailable_; }

  struct Expected {
    ClientId peer;
    std::string fileId;
    int64_t size;
    bool operator==(const Expected&) const = default;
  };
  std::vector<Expected> expected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return expected_;
  }
  // File requests (2000) sent before their file was registered.
  int unregisteredRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unregisteredRequests_;
  }

  // Runs after each send is recorded (on the sending thread).
  std::function<void(const Sent&)> onSend;

 private:
  void record(OutgoingMessage&& message, bool asFile) {
    OutgoingMessage taken(std::move(message));
    Sent sent{taken.peer, taken.type,
              std::shared_ptr<google::protobuf::MessageLite>(std::move(taken.message)), asFile};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sent.type == trellisproto::MSG_REQUEST_FILE_TRANSFER) {
        const std::string& id = sent.as<proto::RequestFileTransferMessage>().file_id();
        bool registered = false;
        for (const Expected& e : expected_) registered |= e.peer == sent.peer && e.fileId == id;
        if (!registered) ++unregisteredRequests_;
      }
      sent_.push_back(sent);
    }
    if (onSend) onSend(sent);
  }

  const bool installed_;
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<Expected> expected_;
  std::string incoming_;
  int unregisteredRequests_ = 0;
  ClientId queuedPeer_;
  int64_t queued_ = 0;
  std::vector<ClientId> notifyWhenWritten_;
  std::atomic<int> incomingAvailable_{0};
};

// A peer id whose first byte is `n` (so the hash of two ids differs).
inline ClientId peerId(uint8_t n) {
  ClientId id;
  id.bytes[0] = n;
  id.bytes[15] = 0xA5;
  return id;
}

struct WelcomeFlags {
  bool internet = false;
  bool mobile = false;
  bool workstation = false;
  bool localMobile = false;
};

inline void post(const ClientId& peer, trellisproto::MessageType type,
                 std::unique_ptr<google::protobuf::MessageLite> message) {
  trellis::sync::SyncService::instance().post(OutgoingMessage(peer, type, std::move(message)));
}

inline void postWelcome(const ClientId& peer, WelcomeFlags flags = {}) {
  auto welcome = std::make_unique<proto::SyncLayerWelcomeMessage>();
  welcome->set_internet(flags.internet);
  welcome->set_mobile(flags.mobile);
  welcome->set_workstation(flags.workstation);
  welcome->set_local_mobile(flags.localMobile);
  post(peer, trellisproto::MSG_WELCOME, std::move(welcome));
}

inline void postGoodbye(const ClientId& peer) {
  post(peer, trellisproto::MSG_SYNC_LAYER_GOODBYE,
       std::make_unique<proto::SyncLayerGoodbyeMessage>());
}

inline void postNotify(const ClientId& peer, const std::string& databaseId) {
  auto notification = std::make_unique<proto::NotifyUpdatedMetadataMessage>();
  notification->set_database_id(databaseId);
  post(peer, trellisproto::MSG_NOTIFY_UPDATED_METADATA, std::move(notification));
}

inline void postRequest(const ClientId& peer, const std::string& databaseId, int64_t since) {
  auto request = std::make_unique<proto::RequestUpdatedMetadataMessage>();
  request->set_database_id(databaseId);
  request->set_since(static_cast<uint64_t>(since));
  post(peer, trellisproto::MSG_REQUEST_UPDATED_METADATA, std::move(request));
}

inline void postAnswer(const ClientId& peer, const proto::UpdatedMetadataMessage& answer) {
  post(peer, trellisproto::MSG_UPDATED_METADATA,
       std::make_unique<proto::UpdatedMetadataMessage>(answer));
}

inline std::vector<std::string> continueSync() {
  return trellis::sync::SyncService::instance().continueSync();
}

// The engine on ContentStore::instance(), configured on a fresh root with
// account "acct" and an auto-download limit of kAutoDownloadLimit; the
// network is recorded and log lines are captured.
class SyncTest : public ::testing::Test {
 protected:
  static constexpr int64_t kAutoDownloadLimit = 10000;

  void SetUp() override {
    ASSERT_TRUE(store().configure(root.path(), "acct", root / "tmp", {}, {}, {}, INT64_MAX,
                                  kAutoDownloadLimit));
  }

  static trellis::content::ContentStore& store() {
    return trellis::content::ContentStore::instance();
  }
  static trellis::sync::SyncService& sync() { return trellis::sync::SyncService::instance(); }
  std::string dir() const { return root / "acct"; }
  std::string dbPath() const { return dir() + "/.trellis"; }
  std::string ownDatabaseId() const { return store().databaseId(); }

  content_test::ScratchDir root;
  RecordingNetwork network;
  content_test::CapturedLog log;
};

}  // namespace sync_test
