#include "sync/sync_network.h"

#include <atomic>

namespace {

// Until the network service is linked in, nothing can reach a peer: no
// welcome can arrive either, so the peer table stays empty and nothing is
// ever handed here but by a test.
class DroppingNetwork : public SyncNetwork {
 public:
  void send(trellisnet::OutgoingMessage&& message) override {
    trellisnet::OutgoingMessage dropped(std::move(message));
  }
  void sendFile(trellisnet::OutgoingMessage&& message) override {
    trellisnet::OutgoingMessage dropped(std::move(message));
  }
  void notifyIncomingAvailable() override {}
  void expectFile(const trellisnet::ClientId&, const std::string&, int64_t) override {}
};

std::atomic<SyncNetwork*>& installed() {
  static std::atomic<SyncNetwork*> network{nullptr};
  return network;
}

}  // namespace

SyncNetwork& syncNetwork() {
  if (SyncNetwork* network = installed().load()) return *network;
  static DroppingNetwork* const dropping = new DroppingNetwork;
  return *dropping;
}

void setSyncNetworkForTesting(SyncNetwork* network) { installed() = network; }
