// The engine's network seam, defaulting to the network service.
#include "sync/sync_network.h"

#include <atomic>

#include "net/net_service.h"

namespace {

class NetServiceNetwork : public SyncNetwork {
 public:
  void send(trellisnet::OutgoingMessage&& message) override {
    trellisnet::NetService::instance().send(std::move(message));
  }
  void sendFile(trellisnet::OutgoingMessage&& message) override {
    trellisnet::NetService::instance().sendFile(std::move(message));
  }
  void notifyIncomingAvailable() override {
    trellisnet::NetService::instance().notifyIncomingAvailable();
  }
  void expectFile(const trellisnet::ClientId& peer, const std::string& fileId,
                  int64_t size) override {
    trellisnet::NetService::instance().expectFile(peer, fileId, size);
  }
  int64_t queuedBytes(const trellisnet::ClientId& peer) const override {
    return trellisnet::NetService::instance().queuedBytes(peer);
  }
  void notifyWhenWritten(const trellisnet::ClientId& peer) override {
    trellisnet::NetService::instance().notifyWhenWritten(peer);
  }
  std::string incomingDirectory() const override {
    return trellisnet::NetService::instance().incomingDirectory();
  }
};

std::atomic<SyncNetwork*>& installed() {
  static std::atomic<SyncNetwork*> network{nullptr};
  return network;
}

}  // namespace

SyncNetwork& syncNetwork() {
  if (SyncNetwork* network = installed().load()) return *network;
  static NetServiceNetwork* const service = new NetServiceNetwork;
  return *service;
}

void setSyncNetworkForTesting(SyncNetwork* network) { installed() = network; }
