// The wiring of the layers: what the sync engine gives the layers below it,
// installed in one place while the library loads, before any export can run.
// This is the only load-time initialiser above foundation that installs
// anything (the wire messages' one checks the protobuf runtime's version).
// Every installation is an interface of the lower layer whose own calls do
// nothing, so a program that links the lower layers without the sync engine
// (their unit tests) keeps those:
//
//   content  SyncHooks (content/sync_hooks.h): committed changes, shrinking,
//            metered limits and the files a crash recovery put back reach
//            the engine;
//   net      SyncRecordSink (net/sync_record_sink.h): what the peer side
//            receives for the engine reaches its queue.
//
// The tests of the sync engine link its layer whole, so this runs there too.
#include "content/sync_hooks.h"
#include "net/net_service.h"
#include "net/sync_record_sink.h"
#include "sync/file_transfers.h"
#include "sync/sync_service.h"

namespace {

class EngineHooks final : public SyncHooks {
 public:
  void notifyContentChanged() override { SyncService::notifyContentChanged(); }
  void requeryConnections() override { SyncService::requeryConnections(); }
  void setMeteredSizeLimit(int64_t limit) override {
    SyncService::instance().setMeteredSizeLimit(limit);
  }
  void filesPutBack(const std::vector<std::string>& paths) override {
    removeReceivedFilesPutBack(paths);
  }
};

class EngineQueue final : public trellisnet::SyncRecordSink {
 public:
  void post(trellisnet::OutgoingMessage&& record) override {
    SyncService::postToInstance(std::move(record));
  }
};

// Constant-initialised and trivially destroyed: installed before anything
// can call them, and still there while exit() runs static destructors beside
// the network thread.
constinit EngineHooks engineHooks;
constinit EngineQueue engineQueue;

struct Wiring {
  Wiring() {
    installSyncHooks(&engineHooks);
    trellisnet::NetService::installSyncRecordSink(&engineQueue);
  }
};
const Wiring wiring;

}  // namespace
