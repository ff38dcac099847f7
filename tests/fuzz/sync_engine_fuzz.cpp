// The sync engine fed a sequence of records from three peers, as the network
// layer posts them, against fuzz_store.h's store made afresh from its
// template for each input. The engine's network is a recording stand-in
// (setSyncNetworkForTesting), so nothing touches a socket; the clocks are the
// target's own; the engine starts each input afresh (resetForTesting).
//
// Input: a setup byte, then operations.
//   setup  bits 0-1  the metadata page and answer bounds: the usual ones, or
//                    a few hundred bytes (so pages are cut and values split)
//          bits 2-3  the file-existence request bound: the usual one, or a
//                    few elements
//          bits 4-5  the metered transfer limit
//   operations, each starting with a byte, each naming a peer (next byte % 3)
//   where it speaks for one:
//   0  a record of a sync type (a selector % 8) with a body of the input (a
//      16-bit length, then the bytes); a body that does not parse is not
//      posted, as the link drops it
//   1  the peer's welcome, its flags from the next byte
//   2  the peer's goodbye; the files registered for it are forgotten
//   3  a metadata answer (1003) in fuzz_store.h's described form
//   4  a notification (1001) of a database id picked from a few (ours among
//      them)
//   5  a metadata request (1002) of such an id, `since` picked
//   6  an offer (1101): every file, or every other one, of the last request
//      (1100) the engine sent the peer, or up to 3 picked ids
//   7  a receipt (2001) of the oldest file registered for the peer, or of a
//      picked id: failed, or a temporary file in the incoming directory of
//      the registered size (at most 8 KiB), one byte more, or of the input
//   8  the peer's send queue is written: when the engine asked to hear of
//      it, the record saying so
//   9  the peer's send queue holds bytes, or not
//   10 the clocks move: 1 s, 10 s, 61 s or an hour on, or the wall clock an
//      hour back (the monotonic clock one second on)
//   11 trellis_continueSync
//   12 the user edits the copy of a Local row (picked among them) on disk
//   13 a host call: forceDownload of picked ids, forceSync, or a new metered
//      limit
//   14 a file request (2000) of a picked id and version
//   15 a file-existence request (1100) of up to 3 picked ids and versions
// At the end every peer says goodbye and the queue is handled.
//
// Checked:
//  - whenever the queue has been handled, the incoming directory is empty:
//    every received file was placed or deleted;
//  - every message the engine sends goes to a peer in its table, is of a
//    type it sends with a message of that type's class within the parse
//    limit; every file request follows its registration, for that peer; a
//    send order names "" or a regular file inside the content folder;
//  - at the end: no peer left in the table and nothing counted as syncing;
//    PRAGMA integrity_check is "ok"; every row's path stays inside the
//    content folder; every Local row's file is there, and no two share one;
//    every file in the content folder is a Local row's copy, the database's
//    or the stray file, which is untouched; nothing outside the content
//    folder changed and nothing was made beside the incoming directory; and
//    no copy edited on disk is lost: each edit's contents still lie in some
//    Local row's file, unless the engine recorded the edit as its row's
//    version (its row's localmtime became the edit's time, which only
//    serving a file request does), after which newer versions may replace
//    it like any other.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "content/content_store.h"
#include "content/stored_values.h"
#include "foundation/clock.h"
#include "fuzz/fuzz_store.h"
#include "fuzz/fuzz_target.h"
#include "net/platform/client_id.h"
#include "net/transport/outgoing_message.h"
#include "support/platform_override.h"
#include "sync/metadata_answers.h"
#include "sync/peer_table.h"
#include "sync/pending_files.h"
#include "sync/sync_log.h"
#include "sync/sync_network.h"
#include "sync/sync_service.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/message_factory.h"
#include "trellisproto/message_type.h"
#include "trellisproto/messages.h"

using namespace fuzzstore;
namespace proto = trellisproto::proto;
using trellisnet::ClientId;
using trellisnet::OutgoingMessage;
using trellisproto::MessageType;

namespace {

constexpr int kMaxOperations = 64;
constexpr int kPeers = 3;
// One trellis_continueSync call handles every record an input can post
// (each operation posts at most one, and the goodbyes at the end one a
// peer), so every call leaves the queue empty.
static_assert(kMaxOperations + kPeers <= SyncService::kMaxRecordsPerCall);
constexpr size_t kMaxReceivedBytes = 8192;
constexpr uint32_t kStartUnixSeconds = 1'700'000'000;
constexpr int64_t kStartNanoseconds = int64_t{1'000'000} * 1'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;

enum Operation : uint8_t {
  kRecord,
  kWelcome,
  kGoodbye,
  kDescribedAnswer,
  kNotify,
  kRequest,
  kOffer,
  kReceipt,
  kQueueWritten,
  kQueueFilled,
  kClock,
  kContinue,
  kEdit,
  kHostCall,
  kFileRequest,
  kExistanceRequest,
  kOperationCount,
};

// The types a peer's link posts with a body of their own.
const std::vector<MessageType>& recordTypes() {
  using namespace trellisproto;
  static const std::vector<MessageType> types = {
      MSG_NOTIFY_UPDATED_METADATA,        MSG_REQUEST_UPDATED_METADATA, MSG_UPDATED_METADATA,
      MSG_REQUEST_FILE_EXISTANCE,         MSG_FILE_EXISTANCE,           MSG_REQUEST_DOWNLOAD_FILES,
      MSG_NOTIFY_FINISHED_DOWNLOAD_FILES, MSG_REQUEST_FILE_TRANSFER};
  return types;
}

// What the engine sends a peer.
bool isSentType(int32_t type) {
  using namespace trellisproto;
  return trellisproto::isSyncMessageType(type) || type == MSG_FILE_TRANSFER;
}

ClientId peerId(int index) {
  ClientId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(0x40 * index + i);
  return id;
}

int peerIndex(const ClientId& peer) {
  for (int i = 0; i < kPeers; ++i) {
    if (peerId(i) == peer) return i;
  }
  return -1;
}

// --- The clocks

std::atomic<uint32_t> unixSeconds{kStartUnixSeconds};
std::atomic<int64_t> monotonicNs{kStartNanoseconds};
uint32_t fuzzUnixTime() { return unixSeconds.load(); }
int64_t fuzzNanoseconds() { return monotonicNs.load(); }

// --- The process's directories and the network stand-in

struct Directories {
  Directories() : scratch("trellis-fuzz-sync") {
    incoming = scratch.base() + "/incoming";
    fs::create_directories(incoming);
  }
  Scratch scratch;
  std::string incoming;  // without the final "/" the engine is given
};

const Directories& directories() {
  static const Directories d;
  return d;
}

std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    names.insert(entry.path().filename());
  }
  return names;
}

// A path the engine names for a copy to send: "" or a regular file inside
// the content folder.
bool isCopyInContentFolder(const std::string& path) {
  if (path.empty()) return true;
  const std::string dbDir = directories().scratch.workDbDir() + "/";
  return path.compare(0, dbDir.size(), dbDir) == 0 && staysInside(path.substr(dbDir.size())) &&
         isRegular(path);
}

class Session;

// Records what the engine sends and checks it as it goes; the session reads
// it back. Installed for the whole process.
class FuzzNetwork : public SyncNetwork {
 public:
  void send(OutgoingMessage&& message) override { record(std::move(message), false); }
  void sendFile(OutgoingMessage&& message) override { record(std::move(message), true); }
  void notifyIncomingAvailable() override {}
  void expectFile(const ClientId& peer, const std::string& fileId, int64_t size) override {
    fuzzCheck(isInTable(peer), "a file was registered for a peer not in the table");
    fuzzCheck(size >= 0 && static_cast<uint64_t>(size) < kStoredValueLimit,
              "a file was registered with an impossible size");
    const int index = peerIndex(peer);
    fuzzCheck(index >= 0, "a file was registered for an unknown peer");
    registered[index].push_back({fileId, size});
  }
  int64_t queuedBytes(const ClientId& peer) const override {
    const int index = peerIndex(peer);
    return index < 0 ? 0 : queued[index];
  }
  void notifyWhenWritten(const ClientId& peer) override {
    const int index = peerIndex(peer);
    if (index >= 0) writtenWanted[index] = true;
  }
  std::string incomingDirectory() const override { return directories().incoming + "/"; }

  void clear() {
    for (int i = 0; i < kPeers; ++i) {
      registered[i].clear();
      lastExistanceRequest[i].clear();
      queued[i] = 0;
      writtenWanted[i] = false;
    }
  }

  struct Registration {
    std::string fileId;
    int64_t size = 0;
  };
  // Per peer: registrations not yet used by a receipt, oldest first; the
  // files of the last 1100 sent to it; what queuedBytes reports; whether
  // the engine waits to hear of a written queue.
  std::deque<Registration> registered[kPeers];
  std::vector<std::string> lastExistanceRequest[kPeers];
  int64_t queued[kPeers] = {};
  bool writtenWanted[kPeers] = {};
  // Called after a send order was checked: the engine may just have
  // recorded an edit as its row's version.
  Session* session = nullptr;

 private:
  static bool isInTable(const ClientId& peer) {
    const std::vector<ClientId> peers = SyncService::instance().connectedPeerIds();
    return std::find(peers.begin(), peers.end(), peer) != peers.end();
  }

  void record(OutgoingMessage&& message, bool asFile);
};

FuzzNetwork& network() {
  static FuzzNetwork* const installed = [] {
    auto* n = new FuzzNetwork;
    setSyncNetworkForTesting(n);
    return n;
  }();
  return *installed;
}

// --- One input

class Session {
 public:
  explicit Session(uint8_t setup) {
    const Directories& d = directories();
    network().clear();
    network().session = this;
    SyncService::resetForTesting();
    resetLocaltimeFloorForTesting();
    unixSeconds = kStartUnixSeconds;
    monotonicNs = kStartNanoseconds;
    // The target's clocks stand for the rest of the process.
    static ClockOverride* const clocks = new ClockOverride(&fuzzUnixTime, &fuzzNanoseconds);
    (void)clocks;
    static const size_t pageBounds[4][2] = {{0, 0}, {200, 600}, {400, 4000}, {100, 300}};
    setMetadataPageLimitsForTesting(pageBounds[setup & 3][0], pageBounds[setup & 3][1]);
    static const size_t requestBounds[4] = {0, 40, 100, 20};
    setFileExistanceRequestBytesForTesting(requestBounds[(setup >> 2) & 3]);

    fuzzCheck(entriesOf(d.incoming).empty(), "the incoming directory is not empty at the start");
    d.scratch.freshWorkRoot();
    outsideBefore_ = listOutside(d.scratch.workRoot(), kAccount);
    fuzzCheck(configureStore(d.scratch.workRoot()), "cannot configure the work store");
    static const int64_t meteredLimits[4] = {PeerTable::kDefaultMeteredSizeLimit, 0, 600, 100};
    SyncService::instance().setMeteredSizeLimit(meteredLimits[(setup >> 4) & 3]);
    for (const TemplateRow& row : templateRows()) {
      if (row.edited) unrecordedEdits_[copyContents(row.id)] = kEditedSeconds;
    }
  }

  ~Session() {
    network().session = nullptr;
    std::error_code ignored;
    for (const std::string& name : entriesOf(directories().incoming)) {
      fs::remove_all(directories().incoming + "/" + name, ignored);
    }
  }

  // The end of the input: every peer leaves and the queue is handled.
  void finish() {
    for (int i = 0; i < kPeers; ++i) goodbye(i);
    continueSync();
    fuzzCheck(SyncService::instance().connectedPeerIds().empty(),
              "a peer is left in the table after every goodbye");
    fuzzCheck(!SyncService::instance().isSyncingPendingFiles(),
              "the engine still counts as syncing after every goodbye");
    checkStore();
  }

  void record(int peer, MessageType type, const std::string& body) {
    std::unique_ptr<google::protobuf::MessageLite> message =
        trellisproto::createMessageForType(type);
    if (!message || !trellisproto::parseFromString(*message, body)) return;
    post(peer, type, std::move(message));
  }

  void welcome(int peer, uint8_t flags) {
    auto message = std::make_unique<proto::SyncLayerWelcomeMessage>();
    message->set_internet((flags & 1) != 0);
    message->set_mobile((flags & 2) != 0);
    message->set_workstation((flags & 4) != 0);
    message->set_local_mobile((flags & 8) != 0);
    post(peer, trellisproto::MSG_WELCOME, std::move(message));
  }

  void goodbye(int peer) {
    // The link is gone: what was registered for it goes with it.
    network().registered[peer].clear();
    post(peer, trellisproto::MSG_SYNC_LAYER_GOODBYE,
         std::make_unique<proto::SyncLayerGoodbyeMessage>());
  }

  void answer(int peer, proto::UpdatedMetadataMessage&& message) {
    post(peer, trellisproto::MSG_UPDATED_METADATA,
         std::make_unique<proto::UpdatedMetadataMessage>(std::move(message)));
  }

  void notify(int peer, const std::string& databaseId) {
    auto message = std::make_unique<proto::NotifyUpdatedMetadataMessage>();
    message->set_database_id(databaseId);
    post(peer, trellisproto::MSG_NOTIFY_UPDATED_METADATA, std::move(message));
  }

  void request(int peer, const std::string& databaseId, uint64_t since) {
    auto message = std::make_unique<proto::RequestUpdatedMetadataMessage>();
    message->set_database_id(databaseId);
    message->set_since(since);
    post(peer, trellisproto::MSG_REQUEST_UPDATED_METADATA, std::move(message));
  }

  // mode 0: every file of the last request; 1: every other one; else the
  // given ids.
  void offer(int peer, int mode, const std::vector<std::string>& ids) {
    auto message = std::make_unique<proto::FileExistanceMessage>();
    const std::vector<std::string>& asked = network().lastExistanceRequest[peer];
    if (mode == 0 || mode == 1) {
      for (size_t i = 0; i < asked.size(); i += static_cast<size_t>(mode) + 1) {
        message->add_file_ids(asked[i]);
      }
    } else {
      for (const std::string& id : ids) message->add_file_ids(id);
    }
    post(peer, trellisproto::MSG_FILE_EXISTANCE, std::move(message));
  }

  enum class Receipt { Failed, RegisteredSize, OneByteMore, Given };
  // Of the oldest registration of the peer (used up, as the link does) when
  // `fileId` is empty.
  void receipt(int peer, std::string fileId, Receipt kind, const std::string& given) {
    int64_t size = 0;
    if (fileId.empty()) {
      std::deque<FuzzNetwork::Registration>& registered = network().registered[peer];
      if (registered.empty()) return;
      fileId = registered.front().fileId;
      size = registered.front().size;
      registered.pop_front();
    }
    auto message = std::make_unique<proto::FileTransferMessage>();
    message->set_file_id(fileId);
    if (kind == Receipt::Failed) {
      message->set_failed(true);
    } else {
      std::string contents = given;
      if (kind != Receipt::Given) {
        const size_t bytes = static_cast<size_t>(std::min<int64_t>(size, kMaxReceivedBytes)) +
                             (kind == Receipt::OneByteMore ? 1 : 0);
        contents = "received " + std::to_string(++receivedFiles_) + " ";
        contents.resize(bytes, '.');
      }
      char name[40];
      std::snprintf(name, sizeof name, "%032X.tmp", ++temporaryFiles_);
      const std::string path = directories().incoming + "/" + name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      fuzzCheck(fd >= 0, "cannot create a received file");
      fuzzCheck(
          ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()),
          "cannot write a received file");
      ::close(fd);
      message->set_path(path);
      message->set_failed(false);
    }
    post(peer, trellisproto::MSG_FILE_TRANSFER, std::move(message));
  }

  void queueWritten(int peer) {
    network().queued[peer] = 0;
    if (!network().writtenWanted[peer]) return;
    network().writtenWanted[peer] = false;
    post(peer, trellisproto::MSG_SYNC_LAYER_QUEUE_WRITTEN, nullptr);
  }

  void queueFilled(int peer, bool filled) { network().queued[peer] = filled ? 100'000 : 0; }

  void moveClocks(uint8_t choice) {
    static const int64_t seconds[] = {1, 10, 61, 3601};
    if (choice % 5 == 4) {
      unixSeconds -= 3600;
      monotonicNs += kSecondNs;
      return;
    }
    unixSeconds += static_cast<uint32_t>(seconds[choice % 5]);
    monotonicNs += seconds[choice % 5] * kSecondNs;
  }

  void continueSync() {
    SyncService::instance().continueSync();
    fuzzCheck(entriesOf(directories().incoming).empty(),
              "a received file was left in the incoming directory");
  }

  // The user writes new contents into the copy of a Local row.
  void edit(uint8_t choice) {
    const std::string dbDir = directories().scratch.workDbDir();
    std::vector<Row> local;
    {
      Checker checker(dbDir + "/.trellis");
      for (Row& row : checker.files()) {
        if (row.state == static_cast<int>(FileState::Local)) local.push_back(std::move(row));
      }
    }
    if (local.empty()) return;
    std::sort(local.begin(), local.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    const std::string path = dbDir + "/" + local[choice % local.size()].path;
    if (!staysInside(local[choice % local.size()].path) || !isRegular(path)) return;
    unrecordedEdits_.erase(readFile(path));  // the user's own overwrite
    const int n = ++edits_;
    std::string contents = "edited ";
    contents += std::to_string(n);
    writeFile(path, contents);
    setModificationTime(path, kEditedSeconds + n);
    unrecordedEdits_[contents] = kEditedSeconds + n;
  }

  // The engine has just served a file request: an edit it found there is now
  // its row's version.
  void forgetRecordedEdits() {
    if (unrecordedEdits_.empty()) return;
    const std::string dbDir = directories().scratch.workDbDir();
    Checker checker(dbDir + "/.trellis");
    for (const Row& row : checker.files()) {
      if (row.state != static_cast<int>(FileState::Local) || !staysInside(row.path)) continue;
      const auto edit = unrecordedEdits_.find(readFile(dbDir + "/" + row.path));
      if (edit != unrecordedEdits_.end() && row.localmtime == edit->second * 1000) {
        unrecordedEdits_.erase(edit);
      }
    }
  }

 private:
  void post(int peer, MessageType type, std::unique_ptr<google::protobuf::MessageLite> message) {
    SyncService::instance().post(OutgoingMessage(peerId(peer), type, std::move(message)));
  }

  void checkStore() {
    const Directories& d = directories();
    const std::string dbDir = d.scratch.workDbDir();
    Checker checker(dbDir + "/.trellis");
    fuzzCheck(checker.integrity() == "ok", "PRAGMA integrity_check is not ok");

    std::set<std::string> localCopies;
    std::set<std::string> contentsOfLocalCopies;
    for (const Row& row : checker.files()) {
      if (!row.path.empty())
        fuzzCheck(staysInside(row.path), "a row's path leaves the content folder");
      if (row.state != static_cast<int>(FileState::Local)) continue;
      fuzzCheck(!row.path.empty() && isRegular(dbDir + "/" + row.path),
                "a Local row's file is missing");
      fuzzCheck(localCopies.insert(row.path).second, "two Local rows share one copy");
      contentsOfLocalCopies.insert(readFile(dbDir + "/" + row.path));
    }
    for (const auto& [contents, seconds] : unrecordedEdits_) {
      fuzzCheck(contentsOfLocalCopies.count(contents) == 1, "an edited copy was lost");
    }

    checkContentFolder(dbDir, localCopies);
    fuzzCheck(listOutside(d.scratch.workRoot(), kAccount) == outsideBefore_,
              "something outside the content folder changed");
    const std::set<std::string> scratchEntries = {"incoming", "template", "work"};
    fuzzCheck(entriesOf(d.scratch.base()) == scratchEntries,
              "something was made beside the incoming directory");
  }

  std::map<std::string, std::string> outsideBefore_;
  // Contents the user wrote into copies that the engine has not recorded as
  // a version, with the time the copy was given.
  std::map<std::string, int64_t> unrecordedEdits_;
  unsigned temporaryFiles_ = 0;
  int receivedFiles_ = 0;
  int edits_ = 0;
};

void FuzzNetwork::record(OutgoingMessage&& message, bool asFile) {
  const OutgoingMessage taken(std::move(message));
  fuzzCheck(isInTable(taken.peer), "a message was sent to a peer not in the table");
  fuzzCheck(isSentType(taken.type), "a message of a type the engine never sends");
  fuzzCheck(asFile == (taken.type == trellisproto::MSG_FILE_TRANSFER),
            "a send order went as a message, or a message as a send order");
  fuzzCheck(taken.message != nullptr, "a message was sent without a body");
  const std::unique_ptr<google::protobuf::MessageLite> expected =
      trellisproto::createMessageForType(taken.type);
  fuzzCheck(expected && expected->GetTypeName() == taken.message->GetTypeName(),
            "a message was sent under another type's code");
  fuzzCheck(taken.message->ByteSizeLong() <= trellisproto::kMaxParseBytes,
            "a message was sent that its peer cannot parse");
  const int index = peerIndex(taken.peer);
  switch (taken.type) {
    case trellisproto::MSG_REQUEST_FILE_TRANSFER: {
      const auto& request = dynamic_cast<const proto::RequestFileTransferMessage&>(*taken.message);
      // Registered last, just before the request left.
      fuzzCheck(!registered[index].empty() && registered[index].back().fileId == request.file_id(),
                "a file was requested before it was registered for that peer");
      break;
    }
    case trellisproto::MSG_REQUEST_FILE_EXISTANCE: {
      const auto& request = dynamic_cast<const proto::RequestFileExistanceMessage&>(*taken.message);
      lastExistanceRequest[index].clear();
      for (const auto& file : request.files())
        lastExistanceRequest[index].push_back(file.file_id());
      break;
    }
    case trellisproto::MSG_FILE_TRANSFER: {
      const auto& order = dynamic_cast<const proto::FileTransferMessage&>(*taken.message);
      fuzzCheck(isCopyInContentFolder(order.path()),
                "a send order names a path outside the content folder");
      if (session != nullptr) session->forgetRecordedEdits();
      break;
    }
    default:
      break;
  }
}

const std::vector<std::string>& databaseIds() {
  static const std::vector<std::string> ids = {
      "PEERDATABASE", "OTHERPEER", directories().scratch.databaseId(), "THIRD", "FOURTH", "FIFTH"};
  return ids;
}

const std::vector<std::string>& pickedFileIds() {
  static const std::vector<std::string> ids = {"L1", "L2", "L3", "L4", "L5", "P1",
                                               "U1", "E1", "N1", "N2", "N3"};
  return ids;
}

const std::vector<uint64_t>& versions() {
  static const std::vector<uint64_t> values = {
      kRowMtime, kRowMtime + 1, uint64_t{kEditedSeconds} * 1000, 0, kStoredValueLimit};
  return values;
}

struct ProcessSetup {
  ProcessSetup() {
    network();
    // Few enough that a new peer database displaces one.
    setMaxSyncLogIdsForTesting(4);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ProcessSetup setup;
  FuzzInput input(data, size);
  Session session(input.byte());
  for (int i = 0; i < kMaxOperations && !input.atEnd(); ++i) {
    const uint8_t operation = input.byte() % kOperationCount;
    const bool speaks = operation != kClock && operation != kContinue && operation != kEdit &&
                        operation != kHostCall;
    const int peer = speaks ? input.byte() % kPeers : 0;
    switch (operation) {
      case kRecord: {
        const MessageType type = recordTypes()[input.byte() % recordTypes().size()];
        session.record(peer, type, input.bytes(input.u16()));
        break;
      }
      case kWelcome:
        session.welcome(peer, input.byte());
        break;
      case kGoodbye:
        session.goodbye(peer);
        break;
      case kDescribedAnswer:
        session.answer(peer, describedMessage(input, databaseIds()));
        break;
      case kNotify:
        session.notify(peer, pickText(input, databaseIds()));
        break;
      case kRequest: {
        const std::string databaseId = pickText(input, databaseIds());
        session.request(peer, databaseId,
                        pickNumber(input, {0, kRowStamp, kRowStamp + 1,
                                           uint64_t{kStartUnixSeconds} * 1000, kStoredValueLimit}));
        break;
      }
      case kOffer: {
        const int mode = input.byte() % 3;
        std::vector<std::string> ids;
        if (mode == 2) {
          const int count = input.byte() % 4;
          for (int j = 0; j < count; ++j) ids.push_back(pickText(input, pickedFileIds()));
        }
        session.offer(peer, mode, ids);
        break;
      }
      case kReceipt: {
        const bool registered = input.flag();
        const std::string id = registered ? std::string() : pickText(input, pickedFileIds());
        const auto kind = static_cast<Session::Receipt>(input.byte() % 4);
        const std::string given =
            kind == Session::Receipt::Given ? input.bytes(input.byte() % 64) : std::string();
        if (registered || !id.empty()) session.receipt(peer, id, kind, given);
        break;
      }
      case kQueueWritten:
        session.queueWritten(peer);
        break;
      case kQueueFilled:
        session.queueFilled(peer, input.flag());
        break;
      case kClock:
        session.moveClocks(input.byte());
        break;
      case kContinue:
        session.continueSync();
        break;
      case kEdit:
        session.edit(input.byte());
        break;
      case kHostCall: {
        const uint8_t call = input.byte() % 3;
        if (call == 0) {
          std::vector<std::string> ids;
          const int count = input.byte() % 4;
          for (int j = 0; j < count; ++j) ids.push_back(pickText(input, pickedFileIds()));
          SyncService::instance().forceDownload(std::move(ids));
        } else if (call == 1) {
          SyncService::instance().forceSync();
        } else {
          SyncService::instance().setMeteredSizeLimit(
              static_cast<int64_t>(pickNumber(input, {0, 100, 600, 10000})));
        }
        break;
      }
      case kFileRequest: {
        proto::RequestFileTransferMessage request;
        request.set_file_id(pickText(input, pickedFileIds()));
        request.set_mtime(pickNumber(input, versions()));
        std::string body;
        trellisproto::serializeToString(request, &body);
        session.record(peer, trellisproto::MSG_REQUEST_FILE_TRANSFER, body);
        break;
      }
      case kExistanceRequest: {
        proto::RequestFileExistanceMessage request;
        const int count = input.byte() % 4;
        for (int j = 0; j < count; ++j) {
          auto* file = request.add_files();
          file->set_file_id(pickText(input, pickedFileIds()));
          file->set_mtime(pickNumber(input, versions()));
          file->set_forced(input.flag());
        }
        std::string body;
        trellisproto::serializeToString(request, &body);
        session.record(peer, trellisproto::MSG_REQUEST_FILE_EXISTANCE, body);
        break;
      }
    }
  }
  session.finish();
  return 0;
}

// --- Seeds: programs whose messages are written with the project's
// serialisers.

namespace {

using namespace trellisproto;

std::string encode(const google::protobuf::MessageLite& message) {
  std::string out;
  serializeToString(message, &out);
  return out;
}

// A picked text or number: the index of a choice of the set.
char choice(size_t index) { return static_cast<char>(index); }

size_t indexOf(const std::vector<std::string>& set, const std::string& value) {
  return static_cast<size_t>(std::find(set.begin(), set.end(), value) - set.begin());
}

class Program {
 public:
  explicit Program(uint8_t setup = 0) { out_.push_back(static_cast<char>(setup)); }

  Program& record(int peer, MessageType type, const google::protobuf::MessageLite& message) {
    const std::string body = encode(message);
    op(kRecord, peer);
    const auto& types = recordTypes();
    out_.push_back(
        choice(static_cast<size_t>(std::find(types.begin(), types.end(), type) - types.begin())));
    out_.push_back(static_cast<char>(body.size() >> 8));
    out_.push_back(static_cast<char>(body.size()));
    out_ += body;
    return *this;
  }
  Program& welcome(int peer, uint8_t flags = 0) {
    op(kWelcome, peer);
    out_.push_back(static_cast<char>(flags));
    return *this;
  }
  Program& goodbye(int peer) { return op(kGoodbye, peer); }
  // Database ids by their place in databaseIds(): 0 "PEERDATABASE", 2 ours.
  Program& notify(int peer, size_t databaseId) {
    op(kNotify, peer);
    out_.push_back(choice(databaseId));
    return *this;
  }
  Program& request(int peer, size_t databaseId, size_t since) {
    op(kRequest, peer);
    out_.push_back(choice(databaseId));
    out_.push_back(choice(since));
    return *this;
  }
  Program& offerAsked(int peer, bool everyOther = false) {
    op(kOffer, peer);
    out_.push_back(everyOther ? 1 : 0);
    return *this;
  }
  Program& offer(int peer, const std::vector<std::string>& ids) {
    op(kOffer, peer);
    out_.push_back(2);
    out_.push_back(static_cast<char>(ids.size()));
    for (const std::string& id : ids) out_.push_back(choice(indexOf(pickedFileIds(), id)));
    return *this;
  }
  Program& receiptOfRegistered(int peer, Session::Receipt kind) {
    op(kReceipt, peer);
    out_.push_back(1);
    out_.push_back(static_cast<char>(kind));
    return *this;
  }
  Program& receiptOf(int peer, const std::string& id, const std::string& contents) {
    op(kReceipt, peer);
    out_.push_back(0);
    out_.push_back(choice(indexOf(pickedFileIds(), id)));
    out_.push_back(static_cast<char>(Session::Receipt::Given));
    out_.push_back(static_cast<char>(contents.size()));
    out_ += contents;
    return *this;
  }
  Program& queueWritten(int peer) { return op(kQueueWritten, peer); }
  Program& queueFilled(int peer, bool filled) {
    op(kQueueFilled, peer);
    out_.push_back(filled ? 1 : 0);
    return *this;
  }
  // 0: 1 s, 1: 10 s, 2: 61 s, 3: an hour, 4: the wall clock an hour back.
  Program& clock(uint8_t step) {
    op(kClock);
    out_.push_back(static_cast<char>(step));
    return *this;
  }
  Program& continueSync() { return op(kContinue); }
  Program& edit(uint8_t localRow) {
    op(kEdit);
    out_.push_back(static_cast<char>(localRow));
    return *this;
  }
  Program& forceDownload(const std::vector<std::string>& ids) {
    op(kHostCall);
    out_.push_back(0);
    out_.push_back(static_cast<char>(ids.size()));
    for (const std::string& id : ids) out_.push_back(choice(indexOf(pickedFileIds(), id)));
    return *this;
  }
  Program& forceSync() {
    op(kHostCall);
    out_.push_back(1);
    return *this;
  }
  Program& fileRequest(int peer, const std::string& id, size_t version) {
    op(kFileRequest, peer);
    out_.push_back(choice(indexOf(pickedFileIds(), id)));
    out_.push_back(choice(version));
    return *this;
  }
  Program& existanceRequest(int peer, const std::vector<std::string>& ids, bool forced) {
    op(kExistanceRequest, peer);
    out_.push_back(static_cast<char>(ids.size()));
    for (const std::string& id : ids) {
      out_.push_back(choice(indexOf(pickedFileIds(), id)));
      out_.push_back(choice(0));  // kRowMtime
      out_.push_back(forced ? 1 : 0);
    }
    return *this;
  }

  const std::string& bytes() const { return out_; }

 private:
  Program& op(Operation operation, int peer = -1) {
    out_.push_back(static_cast<char>(operation));
    if (peer >= 0) out_.push_back(static_cast<char>(peer));
    return *this;
  }
  std::string out_;
};

struct File {
  std::string id;
  std::string name;
  uint64_t size = 100;
  uint64_t mtime = kRowMtime;
  uint64_t globaltime = kRowStamp + 1000;
  std::vector<std::string> labels = {"Folder/Inbox"};
  bool expired = false;
};

proto::UpdatedMetadataMessage answerOf(const std::string& databaseId,
                                       const std::vector<File>& files) {
  proto::UpdatedMetadataMessage answer;
  answer.set_database_id(databaseId);
  answer.set_time(1'700'000'000'000ull);
  for (const File& f : files) {
    auto* file = answer.add_files();
    file->set_id(f.id);
    file->set_name(f.name);
    file->set_extension("txt");
    file->set_size(f.size);
    file->set_ftime(123000);
    file->set_mtime(f.mtime);
    file->set_globaltime(f.globaltime);
    file->set_expired(f.expired);
    for (const std::string& label : f.labels) file->add_labels(label);
  }
  return answer;
}

constexpr size_t kPeerDatabase = 0;
constexpr size_t kOtherDatabase = 1;
constexpr size_t kOwnDatabase = 2;

}  // namespace

void writeFuzzSeeds(FuzzSeedSink& seeds) {
  const auto registeredSize = Session::Receipt::RegisteredSize;

  // A peer's new files arrive as metadata, are offered and downloaded.
  seeds.add("exchange-and-download",
            Program()
                .welcome(0)
                .notify(0, kPeerDatabase)
                .record(0, MSG_UPDATED_METADATA,
                        answerOf("PEERDATABASE",
                                 {{"N1", "new.txt"},
                                  {"N2", "huge.txt", 5000, kRowMtime, 9000},
                                  {"N3", "moved.txt", 200, kRowMtime, 9000, {"Folder/Work/Deep"}}}))
                .continueSync()
                .offerAsked(0)
                .continueSync()
                .receiptOfRegistered(0, registeredSize)
                .receiptOfRegistered(0, registeredSize)
                .receiptOfRegistered(0, Session::Receipt::OneByteMore)
                .continueSync()
                .bytes());

  // This device answers a peer: its metadata, which files it holds, and the
  // copies, one of them edited on disk since the store wrote it.
  seeds.add("serve-a-peer",
            Program()
                .welcome(1, 4)
                .request(1, kOwnDatabase, 0)
                .existanceRequest(1, {"L1", "L3", "U1"}, false)
                .fileRequest(1, "L1", 0)
                .fileRequest(1, "L3", 0)
                .fileRequest(1, "U1", 0)
                .record(1, MSG_REQUEST_DOWNLOAD_FILES, proto::RequestDownloadFilesMessage())
                .continueSync()
                .record(1, MSG_NOTIFY_FINISHED_DOWNLOAD_FILES,
                        proto::NotifyFinishedDownloadFilesMessage())
                .bytes());

  // Two peers offer the same files; one leaves while its transfers are
  // under way, and its receipt comes after its goodbye.
  seeds.add("goodbye-during-transfers",
            Program(0x04)
                .welcome(0, 4)
                .welcome(1, 1)
                .notify(0, kPeerDatabase)
                .record(0, MSG_UPDATED_METADATA,
                        answerOf("PEERDATABASE", {{"N1", "one.txt", 300}, {"N2", "two.txt", 400}}))
                .continueSync()
                .offer(1, {"N1", "N2", "P1"})
                .offerAsked(0)
                .continueSync()
                .receiptOfRegistered(1, registeredSize)
                .goodbye(1)
                .receiptOfRegistered(1, registeredSize)
                .receiptOf(1, "N2", "not asked of this peer")
                .continueSync()
                .offerAsked(0)
                .continueSync()
                .receiptOfRegistered(0, registeredSize)
                .receiptOfRegistered(0, Session::Receipt::Failed)
                .bytes());

  // The user edits copies; peers then send newer versions of them, a
  // removal and a move.
  seeds.add(
      "edited-copies-meet-new-versions",
      Program()
          .edit(0)
          .edit(1)
          .welcome(2)
          .notify(2, kOtherDatabase)
          .record(2, MSG_UPDATED_METADATA,
                  answerOf("OTHERPEER",
                           {{"L1", "report.pdf", 12, kRowMtime + 1, 9000},
                            {"L2", "notes.txt", 11, kRowMtime, 9000, {"Folder/Inbox"}},
                            {"L3", "draft.doc", 11, kRowMtime, 9000, {"Folder/Inbox"}, true}}))
          .continueSync()
          .fileRequest(2, "L4", 0)
          .edit(3)
          .notify(2, kOtherDatabase)
          .record(
              2, MSG_UPDATED_METADATA,
              answerOf("OTHERPEER", {{"L4", "data.bin", 11, kRowMtime + 5, kStoredValueLimit - 1}}))
          .bytes());

  // Small pages: a request answered page by page while the peer's queue is
  // full, values split once their second has passed.
  seeds.add("pages-while-the-queue-is-full", Program(0x01)
                                                 .welcome(0)
                                                 .request(0, kOwnDatabase, 0)
                                                 .queueFilled(0, true)
                                                 .request(0, kOwnDatabase, 0)
                                                 .request(0, kOwnDatabase, 1)
                                                 .continueSync()
                                                 .queueWritten(0)
                                                 .continueSync()
                                                 .clock(0)
                                                 .request(0, kOwnDatabase, 1)
                                                 .clock(1)
                                                 .request(0, kOwnDatabase, 1)
                                                 .bytes());

  // A request left unanswered past its time-out, a late answer, and
  // database ids beyond the sync log's bound.
  seeds.add("time-outs-and-database-ids",
            Program()
                .welcome(0)
                .notify(0, kPeerDatabase)
                .notify(0, kPeerDatabase)
                .continueSync()
                .clock(2)
                .notify(0, kPeerDatabase)
                .record(0, MSG_UPDATED_METADATA, answerOf("PEERDATABASE", {{"N1", "late.txt"}}))
                .record(0, MSG_UPDATED_METADATA, answerOf("PEERDATABASE", {{"N2", "later.txt"}}))
                .notify(0, 3)
                .notify(0, 4)
                .notify(0, 5)
                .notify(0, kOtherDatabase)
                .continueSync()
                .record(0, MSG_UPDATED_METADATA, answerOf("THIRD", {}))
                .record(0, MSG_UPDATED_METADATA, answerOf("FOURTH", {}))
                .record(0, MSG_UPDATED_METADATA, answerOf("FIFTH", {}))
                .record(0, MSG_UPDATED_METADATA, answerOf("OTHERPEER", {}))
                .clock(3)
                .clock(4)
                .bytes());

  // The host forces downloads and a sync; a peer with metered links offers
  // what it is asked for.
  seeds.add("forced-downloads",
            Program(0x28)
                .welcome(0, 2)
                .welcome(1)
                .continueSync()
                .forceDownload({"U1", "P1", "L1"})
                .forceSync()
                .continueSync()
                .offerAsked(0)
                .offerAsked(1, true)
                .record(0, MSG_REQUEST_DOWNLOAD_FILES, proto::RequestDownloadFilesMessage())
                .continueSync()
                .receiptOfRegistered(0, registeredSize)
                .receiptOfRegistered(1, registeredSize)
                .bytes());
}
