// A short sequence of plaintext packets into a peer link whose handshake is
// done, through the link's test seam: no socket is opened, and the link's
// temporary files go to an incoming directory of this process's own.
//
// Input: a setup byte, then operations.
//   setup  bit 0     the peer's welcome counts as received already
//          bit 1     the link is relayed; else bit 2 makes it client-side
//          bits 3-4  what the owner does with a welcome: announce the peer,
//                    take it without announcing, close the link as not
//                    needed, or refuse it
//   operations, each starting with a byte:
//   0  a packet: a selector (below the number of listed types: that type;
//      255: a packet shorter than a type word, of the next byte % 4 bytes;
//      otherwise the type from the next 4 bytes), a 16-bit body length and
//      the body (missing bytes are zeros)
//   1  the link closes and starts again; bit 0 of the next byte says
//      whether the welcome counts as received
//   2  a new link object takes the place of the old one, which is destroyed
//   3  the temporary file being received (bit 0 of the next byte: the long
//      message's) stops taking writes, as on a full disk
//   4  the sync engine takes the received files it was handed; then, when
//      nothing is being received, the incoming directory can no longer be
//      created (a regular file stands where it would be), or can again
// A link that refused a packet has closed itself (as on a teardown); the
// next packet goes to it started again as the setup says.
//
// Checked after every packet, against a model the target keeps of what the
// link has accepted:
//  - a refused packet posts nothing, leaves the link closed and no temporary
//    file behind;
//  - an accepted packet is one the link knows: no unknown type, no sync
//    message, file or long message before the welcome, no second welcome,
//    nothing that does not parse, no data for a file or long message that
//    is not open, no write the disk refused taken as done;
//  - every posted record names the link's peer and carries a message of the
//    class of its type: a sync message equal to the parse of the body (or of
//    the long message's parts), the welcome's SyncLayerWelcomeMessage with
//    the link's flags, only when the owner announces; a receipt only at the
//    end or abort of an open file, with its id, and on success a path to a
//    regular file of mode 0600 named "<32 hex digits>.tmp" directly in the
//    incoming directory, holding exactly the bytes of the transfer's data
//    packets;
//  - the incoming directory holds exactly the link's file and long message
//    in progress and the received files handed over (which stay as they
//    were, whatever the link does later, until the sync engine takes them),
//    and the model agrees on which are open.
// After the input the link is destroyed: nothing is left in the incoming
// directory but the files handed over, and nothing was created beside it.
#include <dirent.h>
#include <ev.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/sample_messages.h"
#include "net/peer/peer_connection.h"
#include "net/peer/peer_link_events.h"
#include "net/platform/dns_cache.h"
#include "net/platform/event_loop.h"
#include "net/relay/control_channel.h"
#include "net/transport/net_context.h"
#include "support/manual_timers.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/message_factory.h"
#include "trellisproto/messages.h"

using namespace trellis::foundation;

namespace fs = std::filesystem;
namespace proto = trellisproto::proto;
using trellisnet::ClientId;
using trellisnet::PeerLinkState;
using trellisproto::MessageType;

namespace {

constexpr int kMaxOperations = 64;
constexpr uint8_t kShortPacketSelector = 255;
constexpr size_t kTypeBytes = trellisproto::kMessageTypeBytes;

enum Operation : uint8_t {
  kPacket = 0,
  kRestart = 1,
  kNewLink = 2,
  kBreakWrites = 3,
  kTakeAndToggleIncoming = 4,
  kOperationCount = 5,
};

enum SetupFlags : uint8_t {
  kWelcomed = 1 << 0,
  kRelayed = 1 << 1,
  kClientSide = 1 << 2,
};

enum class OwnerAnswer : uint8_t { Announce = 0, Quiet = 1, Close = 2, Refuse = 3 };

// The types a selector byte picks; the rest come from the input whole.
const std::vector<MessageType>& listedTypes() {
  using namespace trellisproto;
  static const std::vector<MessageType> types = {
      MSG_WELCOME,
      MSG_NOTIFY_UPDATED_METADATA,
      MSG_REQUEST_UPDATED_METADATA,
      MSG_UPDATED_METADATA,
      MSG_REQUEST_FILE_EXISTANCE,
      MSG_FILE_EXISTANCE,
      MSG_REQUEST_DOWNLOAD_FILES,
      MSG_NOTIFY_FINISHED_DOWNLOAD_FILES,
      MSG_REQUEST_FILE_TRANSFER,
      MSG_FILE_TRANSFER,
      MSG_FILE_TRANSFER_DATA,
      MSG_FILE_TRANSFER_END,
      MSG_FILE_TRANSFER_ABORT,
      MSG_LONG_MESSAGE_BEGIN,
      MSG_LONG_MESSAGE_PART,
      MSG_LONG_MESSAGE_END,
      MSG_PEER_TO_PEER_INIT_HANDSHAKE,
      MSG_PEER_TO_PEER_CONFIRM_HANDSHAKE,
      MSG_SYNC_LAYER_GOODBYE,
      MSG_PING,
      MSG_PONG,
  };
  return types;
}

bool isSyncType(MessageType type) {
  using namespace trellisproto;
  switch (type) {
    case MSG_NOTIFY_UPDATED_METADATA:
    case MSG_REQUEST_UPDATED_METADATA:
    case MSG_UPDATED_METADATA:
    case MSG_REQUEST_FILE_EXISTANCE:
    case MSG_FILE_EXISTANCE:
    case MSG_REQUEST_DOWNLOAD_FILES:
    case MSG_NOTIFY_FINISHED_DOWNLOAD_FILES:
    case MSG_REQUEST_FILE_TRANSFER:
      return true;
    default:
      return false;
  }
}

uint32_t bigEndian32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

ClientId fixedId(uint8_t first) {
  ClientId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

const ClientId& ownDeviceId() {
  static const ClientId id = fixedId(0x10);
  return id;
}
const ClientId& linkPeerId() {
  static const ClientId id = fixedId(0x80);
  return id;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool isTemporaryName(const std::string& name) {
  constexpr size_t kDigits = 32;
  if (name.size() != kDigits + 4 || name.compare(kDigits, 4, ".tmp") != 0) return false;
  for (size_t i = 0; i < kDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// What lives for the whole process: the loop (never run; nothing here
// waits on it), the never-started resolver, and the directory the inputs
// work in.
struct Process {
  Process() : resolver(loop) {
    std::string pattern = (fs::temp_directory_path() / "trellis-fuzz-link-XXXXXX").string();
    fuzzCheck(::mkdtemp(pattern.data()) != nullptr, "cannot create the scratch directory");
    scratch = pattern;
    incoming = scratch + "/incoming";
  }
  trellisnet::NetEventLoop loop;
  trellisnet::DnsResolutionCache resolver;
  std::string scratch;
  std::string incoming;  // without the final "/" the link is given
};

Process* createdProcess = nullptr;

Process& process() {
  // Never destroyed, like the network service.
  if (createdProcess == nullptr) createdProcess = new Process();
  return *createdProcess;
}

// Removes the scratch directory when the process ends normally (a crash
// leaves it for the report).
const struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ignored;
    if (createdProcess != nullptr) fs::remove_all(createdProcess->scratch, ignored);
  }
} scratchCleanup;

class FuzzContext : public trellisnet::NetContext {
 public:
  trellisnet::NetEventLoop& eventLoop() override { return process().loop; }
  trellisnet::TimerSource& timers() override { return timers_; }
  trellisnet::DnsResolutionCache& resolver() override { return process().resolver; }
  ClientId ownClientId() const override { return ownDeviceId(); }
  ::Key lanKey() const override {
    ::Key key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x30 + i);
    return key;
  }
  ::Key accountKey() const override { return ::Key{}; }
  std::string email() const override { return std::string(); }
  trellisnet::ClientDescription clientDescription() const override {
    return {"Desk", "Linux box", "v3", false};
  }
  // As the network service gives it: with a final "/".
  std::string incomingDirectory() const override { return process().incoming + "/"; }
  bool isOnMobileInternet() override { return false; }
  // Every file counts as requested, with no size limit: the target explores
  // the dispatch, not the registrations (their own tests cover those).
  std::optional<int64_t> takeExpectedFile(const trellisnet::ClientId&,
                                          const std::string&) override {
    return std::numeric_limits<int64_t>::max();
  }
  void forgetExpectedFiles(const trellisnet::ClientId&) override {}

 private:
  ManualTimerSource timers_;
};

// Never used: a link past its handshake has no relay to reach.
class NoControlChannel : public trellisnet::ControlChannel {
 public:
  bool relayReady() const override { return false; }
  trellisnet::InternetAddress relayAddress() const override {
    return trellisnet::InternetAddress::none();
  }
  int32_t relayPort() const override { return 0; }
  trellisnet::RelayTicket relayTicket() const override { return {}; }
  ::Key sessionKey() const override { return {}; }
  void pingIfIdle() override {}
  void send(trellisnet::OutgoingMessage&&) override {}
  void stop() override {}
  void connectWithRelayInfo(proto::RelayServerInfo) override {}
  void setReconnectWanted() override {}
  bool awaitsRelayInfo() const override { return false; }
};

// Stands in for the peer connection manager: takes a welcome as the setup
// says and records what it was given.
class FuzzOwner : public trellisnet::PeerLinkOwner {
 public:
  explicit FuzzOwner(OwnerAnswer answer) : answer_(answer) {}

  bool onConnectionEstablished(trellisnet::PeerToPeerConnection& link, const std::string& info1,
                               const std::string& info2, bool workstation, bool mobileInternet,
                               bool& announce) override {
    ++welcomes;
    this->info1 = info1;
    this->info2 = info2;
    this->workstation = workstation;
    this->mobileInternet = mobileInternet;
    link.setPeerName(info1);
    link.setWorkstation(workstation);
    link.setMobile(link.isRelayed() && mobileInternet);
    link.setLocalMobile(!link.isRelayed() && mobileInternet);
    announce = answer_ == OwnerAnswer::Announce;
    if (answer_ == OwnerAnswer::Close) link.close(false);
    return answer_ != OwnerAnswer::Refuse;
  }
  void onConnectionClosed(trellisnet::PeerToPeerConnection&, bool) override { ++closes; }
  const trellisnet::ControlChannel& controlChannel() const override { return control_; }

  OwnerAnswer answer() const { return answer_; }

  int welcomes = 0;
  int closes = 0;
  std::string info1;
  std::string info2;
  bool workstation = false;
  bool mobileInternet = false;

 private:
  const OwnerAnswer answer_;
  NoControlChannel control_;
};

// Stands in for the network service: keeps what is posted; the link itself
// never reports peers coming or going (its manager does).
class FuzzEvents : public trellisnet::PeerLinkEvents {
 public:
  void postToSync(trellisnet::OutgoingMessage&& record) override {
    posted.push_back(std::move(record));
  }
  void notifyNewConnection(const trellisnet::PeerToPeerConnection&, const std::string&,
                           const std::string&, bool) override {
    fuzzFailure("a link reported a new connection itself", __FILE__, __LINE__);
  }
  void notifyConnectionClosed(const trellisnet::PeerToPeerConnection&) override {
    fuzzFailure("a link reported a closed connection itself", __FILE__, __LINE__);
  }

  std::vector<trellisnet::OutgoingMessage> posted;
};

// A link that starts without a socket, straight into the state a completed
// handshake leaves.
class FuzzLink : public trellisnet::PeerToPeerConnection {
 public:
  using PeerToPeerConnection::PeerToPeerConnection;

  void start(bool clientSide, bool relayed, bool welcomed) {
    prepareStart(PeerLinkState::AWAITING_HANDSHAKE_INIT, clientSide, relayed);
    enterEstablishedForTesting(linkPeerId(), welcomed);
  }
};

// What the link has accepted since its start, as far as the target follows.
struct Model {
  bool welcomed = false;
  bool fileOpen = false;
  bool fileBroken = false;
  std::string fileId;
  std::string fileContents;
  bool longOpen = false;
  bool longBroken = false;
  MessageType longInner = trellisproto::kNoMessageType;
  std::string longParts;
};

// Replaces the descriptor that has `path` open with one that only reads
// the same file, so the next write fails as on a full disk while reads,
// seeks, fsync and close still work.
void breakWritesOf(const std::string& path) {
  const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  fuzzCheck(readOnly >= 0, "cannot open a temporary file in progress");
  struct stat target;
  fuzzCheck(::fstat(readOnly, &target) == 0, "cannot stat a temporary file in progress");
  DIR* descriptors = ::opendir("/proc/self/fd");
  fuzzCheck(descriptors != nullptr, "cannot list this process's descriptors");
  int found = -1;
  while (const dirent* entry = ::readdir(descriptors)) {
    const int fd = std::atoi(entry->d_name);
    struct stat status;
    if (entry->d_name[0] == '.' || fd == readOnly || fd == ::dirfd(descriptors) ||
        ::fstat(fd, &status) != 0) {
      continue;
    }
    if (status.st_dev == target.st_dev && status.st_ino == target.st_ino) found = fd;
  }
  ::closedir(descriptors);
  fuzzCheck(found >= 0, "no descriptor has a temporary file in progress open");
  fuzzCheck(::dup2(readOnly, found) == found, "cannot replace a descriptor");
  ::close(readOnly);
}

class Session {
 public:
  explicit Session(uint8_t setup)
      : welcomedAtStart_((setup & kWelcomed) != 0),
        relayed_((setup & kRelayed) != 0),
        clientSide_(!relayed_ && (setup & kClientSide) != 0),
        owner_(static_cast<OwnerAnswer>((setup >> 3) & 3)) {
    newLink();
  }
  ~Session() {
    link_.reset();
    settle();
    removeStandIn();
    fuzzCheck(incomingEntries() == handedNames(),
              "a destroyed link left a file in the incoming directory");
    takeHanded();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(process().scratch, error)) {
      fuzzCheck(entry.path() == process().incoming,
                "a file was created beside the incoming directory");
    }
    fs::remove_all(process().incoming, error);
    fuzzCheck(owner_.closes == 0, "a link without a socket told its owner it closed");
  }

  void packet(const std::string& plaintext) {
    if (link_->state() != PeerLinkState::ESTABLISHED) start(welcomedAtStart_);
    const Model before = model_;
    events_.posted.clear();
    owner_.welcomes = 0;
    welcomeExpected_ = false;
    const bool accepted = link_->receivePlaintextForTesting(
        reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size());
    if (accepted) {
      checkAccepted(plaintext, before);
      fuzzCheck(owner_.welcomes == (welcomeExpected_ ? 1 : 0),
                "the owner was told of a welcome that was not accepted");
    } else {
      checkRefused();
    }
    checkInProgress();
  }

  void restart(bool welcomed) {
    link_->close(false);
    checkClosed();
    start(welcomed);
  }

  void newLink() {
    link_.reset();
    checkClosed();
    link_ = std::make_unique<FuzzLink>(context_, owner_, events_);
    start(welcomedAtStart_);
  }

  void breakWrites(bool longMessage) {
    const std::string& path = longMessage ? link_->incomingForTesting().longTempPath()
                                          : link_->incomingForTesting().tempPath();
    if (path.empty()) return;
    breakWritesOf(path);
    (longMessage ? model_.longBroken : model_.fileBroken) = true;
  }

  void takeHandedAndToggleIncoming() {
    takeHanded();
    if (!incomingEntries().empty()) return;
    std::error_code error;
    if (fs::is_regular_file(process().incoming, error)) {
      removeStandIn();
    } else {
      fs::remove(process().incoming, error);
      std::ofstream standIn(process().incoming);
      fuzzCheck(static_cast<bool>(standIn), "cannot put a file where the incoming directory goes");
      standIn_ = true;
    }
  }

 private:
  void start(bool welcomed) {
    link_->start(clientSide_, relayed_, welcomed);
    model_ = Model();
    model_.welcomed = welcomed;
  }

  void removeStandIn() {
    if (!standIn_) return;
    fuzzCheck(fs::is_regular_file(process().incoming), "the stand-in file was replaced");
    fs::remove(process().incoming);
    standIn_ = false;
  }

  // The closures a close may post.
  static void settle() {
    for (int round = 0; round < 4; ++round) ev_run(process().loop.loop(), EVRUN_NOWAIT);
  }

  void checkClosed() {
    fuzzCheck(incomingEntries() == handedNames(),
              "a closed link left a file in the incoming directory");
    model_.fileOpen = model_.longOpen = false;
  }

  void checkRefused() {
    fuzzCheck(events_.posted.empty(), "a refused packet posted a record");
    fuzzCheck(owner_.welcomes == 0 || owner_.answer() == OwnerAnswer::Refuse,
              "the owner was told of a welcome that was not accepted");
    fuzzCheck(link_->state() == PeerLinkState::AWAITING_HANDSHAKE_INIT,
              "a refused packet left the link established");
    checkClosed();
  }

  void checkAccepted(const std::string& plaintext, const Model& before) {
    fuzzCheck(plaintext.size() >= kTypeBytes, "a packet without a type was accepted");
    const MessageType type = static_cast<MessageType>(bigEndian32(plaintext, 0));
    const std::string body = plaintext.substr(kTypeBytes);
    switch (type) {
      case trellisproto::MSG_PING:
      case trellisproto::MSG_PONG:
        fuzzCheck(events_.posted.empty(), "a ping or pong posted a record");
        return;
      case trellisproto::MSG_FILE_TRANSFER_DATA:
        fuzzCheck(events_.posted.empty(), "file data posted a record");
        appendFileData(before, body, false);
        break;
      case trellisproto::MSG_FILE_TRANSFER_END:
        appendFileData(before, body, true);
        endFile(before.fileBroken && !body.empty());
        break;
      case trellisproto::MSG_FILE_TRANSFER_ABORT:
        if (before.fileOpen) {
          checkReceipt(true);
        } else {
          fuzzCheck(events_.posted.empty(), "an abort without a file posted a receipt");
        }
        model_.fileOpen = false;
        break;
      case trellisproto::MSG_LONG_MESSAGE_BEGIN: {
        fuzzCheck(events_.posted.empty(), "the start of a long message posted a record");
        fuzzCheck(body.size() >= kTypeBytes, "a long message without an inner type was accepted");
        const auto inner = static_cast<MessageType>(bigEndian32(body, 0));
        fuzzCheck(isSyncType(inner) || inner == trellisproto::MSG_WELCOME ||
                      inner == trellisproto::MSG_FILE_TRANSFER,
                  "a long message of a type that never travels as one was accepted");
        fuzzCheck(before.welcomed || inner == trellisproto::MSG_WELCOME,
                  "a long message other than the welcome was accepted before the welcome");
        model_.longOpen = true;
        model_.longBroken = false;
        model_.longInner = inner;
        model_.longParts.clear();
        break;
      }
      case trellisproto::MSG_LONG_MESSAGE_PART:
        fuzzCheck(events_.posted.empty(), "a part of a long message posted a record");
        appendLongPart(before, body);
        break;
      case trellisproto::MSG_LONG_MESSAGE_END:
        appendLongPart(before, body);
        model_.longOpen = false;
        handleWhole(model_.longInner, model_.longParts, before);
        break;
      default:
        handleWhole(type, body, before);
    }
    if (link_->state() != PeerLinkState::ESTABLISHED) {
      fuzzCheck(welcomeExpected_ && owner_.answer() == OwnerAnswer::Close,
                "an accepted packet closed the link");
      checkClosed();
    }
  }

  // A message that came in one packet, or whole from a long message.
  void handleWhole(MessageType type, const std::string& encoded, const Model& before) {
    if (isSyncType(type)) {
      fuzzCheck(before.welcomed, "a sync message was accepted before the welcome");
      checkPosted(type, encoded);
    } else if (type == trellisproto::MSG_WELCOME) {
      checkWelcome(encoded, before);
    } else if (type == trellisproto::MSG_FILE_TRANSFER) {
      fuzzCheck(before.welcomed, "a file was accepted before the welcome");
      fuzzCheck(events_.posted.empty(), "the start of a file posted a record");
      proto::FileTransferMessage start;
      fuzzCheck(trellisproto::parseFromString(start, encoded),
                "a file start that does not parse was accepted");
      model_.fileOpen = true;
      model_.fileBroken = false;
      model_.fileId = start.file_id();
      model_.fileContents.clear();
    } else {
      fuzzFailure("a packet of a type the link does not handle was accepted", __FILE__, __LINE__);
    }
  }

  // The end of a file may carry data the disk refuses: the file then fails.
  void appendFileData(const Model& before, const std::string& body, bool endOfFile) {
    fuzzCheck(before.fileOpen, "file data without a file was accepted");
    fuzzCheck(endOfFile || !before.fileBroken || body.empty(),
              "file data the disk refused was taken as written");
    model_.fileContents += body;
  }

  void appendLongPart(const Model& before, const std::string& body) {
    fuzzCheck(before.longOpen, "a part of a long message without its start was accepted");
    fuzzCheck(!before.longBroken || body.empty(),
              "a part of a long message the disk refused was taken as written");
    model_.longParts += body;
  }

  void endFile(bool writeRefused) {
    checkReceipt(writeRefused);
    model_.fileOpen = false;
  }

  void checkPosted(MessageType type, const std::string& encoded) {
    std::unique_ptr<google::protobuf::MessageLite> expected =
        trellisproto::createMessageForType(type);
    fuzzCheck(expected != nullptr, "a sync type has no message class");
    fuzzCheck(trellisproto::parseFromString(*expected, encoded),
              "a sync message that does not parse was accepted");
    const trellisnet::OutgoingMessage& record = onlyRecord(type);
    fuzzCheck(record.message->GetTypeName() == expected->GetTypeName(),
              "a sync record carries a message of another class");
    std::string postedBytes, expectedBytes;
    trellisproto::serializeToString(*record.message, &postedBytes);
    trellisproto::serializeToString(*expected, &expectedBytes);
    fuzzCheck(postedBytes == expectedBytes, "a sync record differs from the message received");
  }

  void checkWelcome(const std::string& encoded, const Model& before) {
    fuzzCheck(!before.welcomed, "a second welcome was accepted");
    proto::WelcomeMessage welcome;
    fuzzCheck(trellisproto::parseFromString(welcome, encoded),
              "a welcome that does not parse was accepted");
    fuzzCheck(owner_.answer() != OwnerAnswer::Refuse, "a welcome the owner refused was accepted");
    welcomeExpected_ = true;
    model_.welcomed = true;
    fuzzCheck(owner_.welcomes == 1, "an accepted welcome did not reach the owner once");
    fuzzCheck(owner_.info1 == welcome.client_info_1() && owner_.info2 == welcome.client_info_2() &&
                  owner_.workstation == welcome.workstation() &&
                  owner_.mobileInternet == welcome.mobile_internet(),
              "the owner was given other values than the welcome's");
    if (owner_.answer() != OwnerAnswer::Announce) {
      fuzzCheck(events_.posted.empty(), "a welcome the owner did not announce was posted");
      return;
    }
    const trellisnet::OutgoingMessage& record = onlyRecord(trellisproto::MSG_WELCOME);
    const auto* posted = dynamic_cast<const proto::SyncLayerWelcomeMessage*>(record.message.get());
    fuzzCheck(posted != nullptr, "a posted welcome is no SyncLayerWelcomeMessage");
    fuzzCheck(posted->has_internet() && posted->has_mobile() && posted->has_workstation() &&
                  posted->has_local_mobile(),
              "a posted welcome lacks a required field");
    fuzzCheck(posted->internet() == relayed_ &&
                  posted->mobile() == (relayed_ && welcome.mobile_internet()) &&
                  posted->local_mobile() == (!relayed_ && welcome.mobile_internet()) &&
                  posted->workstation() == welcome.workstation(),
              "a posted welcome does not carry the link's flags");
  }

  // The receipt of the file in progress; on success the target takes the
  // file, as the sync engine does.
  void checkReceipt(bool failed) {
    const trellisnet::OutgoingMessage& record = onlyRecord(trellisproto::MSG_FILE_TRANSFER);
    const auto* receipt = dynamic_cast<const proto::FileTransferMessage*>(record.message.get());
    fuzzCheck(receipt != nullptr, "a receipt is no FileTransferMessage");
    fuzzCheck(receipt->file_id() == model_.fileId, "a receipt names another file");
    fuzzCheck(receipt->has_failed() && receipt->failed() == failed,
              failed ? "a refused write was reported as a received file"
                     : "a received file was reported as failed");
    if (failed) {
      fuzzCheck(!receipt->has_path(), "a failed receipt names a file");
      return;
    }
    const fs::path path(receipt->path());
    fuzzCheck(path.parent_path() == process().incoming && isTemporaryName(path.filename()),
              "a received file is not a temporary file directly in the incoming directory");
    struct stat status;
    fuzzCheck(::lstat(receipt->path().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                  (status.st_mode & 0777) == 0600,
              "a received file is not a regular file of mode 0600");
    fuzzCheck(readFile(receipt->path()) == model_.fileContents,
              "a received file does not hold the bytes the peer sent");
    fuzzCheck(handed_.emplace(receipt->path(), model_.fileContents).second,
              "a receipt names a file handed over before");
  }

  // What the sync engine does with the received files, sooner or later.
  void takeHanded() {
    for (const auto& [path, contents] : handed_) {
      fuzzCheck(readFile(path) == contents, "a received file changed after it was handed over");
      fuzzCheck(::unlink(path.c_str()) == 0, "cannot take a received file");
    }
    handed_.clear();
  }

  std::set<std::string> handedNames() const {
    std::set<std::string> names;
    for (const auto& entry : handed_) names.insert(fs::path(entry.first).filename());
    return names;
  }

  const trellisnet::OutgoingMessage& onlyRecord(MessageType type) {
    fuzzCheck(events_.posted.size() == 1, "a packet did not post exactly one record");
    const trellisnet::OutgoingMessage& record = events_.posted[0];
    fuzzCheck(record.type == type, "a record was posted under another type");
    fuzzCheck(record.peer == linkPeerId(), "a record names another peer");
    fuzzCheck(record.message != nullptr, "a record carries no message");
    return record;
  }

  // The model and the link agree on what is in progress, and the incoming
  // directory holds exactly that.
  void checkInProgress() {
    const trellisnet::IncomingTransfer& incoming = link_->incomingForTesting();
    fuzzCheck(incoming.tempPath().empty() != model_.fileOpen,
              "the link's file in progress is not the one the packets opened");
    fuzzCheck(incoming.longTempPath().empty() != model_.longOpen,
              "the link's long message in progress is not the one the packets opened");
    std::set<std::string> expected = handedNames();
    for (const std::string* path : {&incoming.tempPath(), &incoming.longTempPath()}) {
      if (path->empty()) continue;
      fuzzCheck(fs::path(*path).parent_path() == process().incoming &&
                    isTemporaryName(fs::path(*path).filename()),
                "a temporary file in progress is not directly in the incoming directory");
      expected.insert(fs::path(*path).filename());
    }
    fuzzCheck(incomingEntries() == expected,
              "the incoming directory holds other files than those in progress");
    if (link_->state() == PeerLinkState::ESTABLISHED) {
      fuzzCheck(link_->welcomeReceived() == model_.welcomed,
                "the link and the packets disagree on whether the welcome arrived");
    }
  }

  std::set<std::string> incomingEntries() const {
    std::set<std::string> names;
    if (standIn_) return names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(process().incoming, error)) {
      names.insert(entry.path().filename());
    }
    return names;
  }

  const bool welcomedAtStart_;
  const bool relayed_;
  const bool clientSide_;
  FuzzContext context_;
  FuzzOwner owner_;
  FuzzEvents events_;
  std::unique_ptr<FuzzLink> link_;
  Model model_;
  bool welcomeExpected_ = false;
  bool standIn_ = false;
  std::map<std::string, std::string> handed_;  // path -> contents
};

std::string readPacket(FuzzInput& input) {
  const uint8_t selector = input.byte();
  if (selector == kShortPacketSelector) return input.bytes(input.byte() % kTypeBytes);
  const auto& types = listedTypes();
  const uint32_t type =
      selector < types.size() ? static_cast<uint32_t>(types[selector]) : input.u32();
  const size_t declared = input.u16();
  std::string plaintext(kTypeBytes, '\0');
  trellisproto::writeMessageType(plaintext.data(), static_cast<MessageType>(type));
  plaintext += input.bytes(declared);
  plaintext.resize(kTypeBytes + declared, '\0');
  return plaintext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  Session session(input.byte());
  for (int i = 0; i < kMaxOperations && !input.atEnd(); ++i) {
    switch (input.byte() % kOperationCount) {
      case kPacket:
        session.packet(readPacket(input));
        break;
      case kRestart:
        session.restart(input.flag());
        break;
      case kNewLink:
        session.newLink();
        break;
      case kBreakWrites:
        session.breakWrites(input.flag());
        break;
      case kTakeAndToggleIncoming:
        session.takeHandedAndToggleIncoming();
        break;
    }
  }
  return 0;
}

// --- Seeds: programs whose packets are written with the project's message
// serialisers.

namespace {

using namespace trellisproto;
constexpr uint8_t kUnlistedTypeSelector = 254;

uint8_t setup(bool welcomed, OwnerAnswer answer = OwnerAnswer::Announce, uint8_t kind = 0) {
  return static_cast<uint8_t>((welcomed ? kWelcomed : 0) | kind |
                              static_cast<uint8_t>(answer) << 3);
}

std::string bigEndian(uint32_t value) {
  std::string out(4, '\0');
  writeMessageType(out.data(), static_cast<MessageType>(value));
  return out;
}

std::string encode(const google::protobuf::MessageLite& message) {
  std::string out;
  serializeToString(message, &out);
  return out;
}

std::string fileStart(const std::string& id) {
  proto::FileTransferMessage start;
  start.set_file_id(id);
  return encode(start);
}

std::string welcomeBody(const std::string& name, bool mobileInternet = false) {
  proto::WelcomeMessage welcome;
  welcome.set_client_info_1(name);
  welcome.set_client_info_2("Windows 11");
  welcome.set_client_info_3("v3");
  welcome.set_mobile_internet(mobileInternet);
  welcome.set_workstation(true);
  return encode(welcome);
}

class Program {
 public:
  explicit Program(uint8_t setupByte) { out_.push_back(static_cast<char>(setupByte)); }

  Program& packet(MessageType type, const std::string& body = {}) {
    op(kPacket);
    const auto& types = listedTypes();
    size_t index = 0;
    while (index < types.size() && types[index] != type) ++index;
    if (index < types.size()) {
      out_.push_back(static_cast<char>(index));
    } else {
      out_.push_back(static_cast<char>(kUnlistedTypeSelector));
      out_ += bigEndian(static_cast<uint32_t>(type));
    }
    out_.push_back(static_cast<char>(body.size() >> 8));
    out_.push_back(static_cast<char>(body.size()));
    out_ += body;
    return *this;
  }
  // The sample of the type's class, every field set.
  Program& sample(MessageType type) { return packet(type, fuzzsamples::sampleBody(type)); }
  Program& longMessage(MessageType inner, const std::string& encoded, size_t part) {
    packet(MSG_LONG_MESSAGE_BEGIN, bigEndian(static_cast<uint32_t>(inner)));
    size_t offset = 0;
    for (; encoded.size() - offset > part; offset += part) {
      packet(MSG_LONG_MESSAGE_PART, encoded.substr(offset, part));
    }
    return packet(MSG_LONG_MESSAGE_END, encoded.substr(offset));
  }
  Program& shortPacket(const std::string& bytes) {
    op(kPacket);
    out_.push_back(static_cast<char>(kShortPacketSelector));
    out_.push_back(static_cast<char>(bytes.size()));
    out_ += bytes;
    return *this;
  }
  Program& restart(bool welcomed) {
    op(kRestart);
    out_.push_back(welcomed ? 1 : 0);
    return *this;
  }
  Program& newLink() { return op(kNewLink); }
  Program& breakWrites(bool longMessage) {
    op(kBreakWrites);
    out_.push_back(longMessage ? 1 : 0);
    return *this;
  }
  Program& takeAndToggleIncoming() { return op(kTakeAndToggleIncoming); }

  const std::string& bytes() const { return out_; }

 private:
  Program& op(Operation operation) {
    out_.push_back(static_cast<char>(operation));
    return *this;
  }
  std::string out_;
};

const std::vector<MessageType>& syncTypes() {
  static const std::vector<MessageType> types = {
      MSG_NOTIFY_UPDATED_METADATA,        MSG_REQUEST_UPDATED_METADATA, MSG_UPDATED_METADATA,
      MSG_REQUEST_FILE_EXISTANCE,         MSG_FILE_EXISTANCE,           MSG_REQUEST_DOWNLOAD_FILES,
      MSG_NOTIFY_FINISHED_DOWNLOAD_FILES, MSG_REQUEST_FILE_TRANSFER};
  return types;
}

}  // namespace

void writeFuzzSeeds(FuzzSeedSink& seeds) {
  Program welcomeThenSync(setup(false));
  welcomeThenSync.packet(MSG_WELCOME, welcomeBody("Laptop"));
  for (MessageType type : syncTypes()) welcomeThenSync.sample(type);
  seeds.add("welcome-then-sync", welcomeThenSync.bytes());

  Program welcomedSync(setup(true));
  for (MessageType type : syncTypes()) welcomedSync.sample(type);
  welcomedSync.packet(static_cast<MessageType>(9999), "unknown");
  seeds.add("welcomed-sync-then-unknown", welcomedSync.bytes());

  seeds.add("sync-before-welcome",
            Program(setup(false)).sample(MSG_UPDATED_METADATA).sample(MSG_WELCOME).bytes());
  seeds.add("second-welcome", Program(setup(false))
                                  .packet(MSG_WELCOME, welcomeBody("Laptop"))
                                  .packet(MSG_WELCOME, welcomeBody("Again"))
                                  .bytes());
  seeds.add("owner-closes", Program(setup(false, OwnerAnswer::Close))
                                .packet(MSG_WELCOME, welcomeBody("Spare"))
                                .sample(MSG_NOTIFY_UPDATED_METADATA)
                                .bytes());
  seeds.add("owner-refuses", Program(setup(false, OwnerAnswer::Refuse, kRelayed))
                                 .packet(MSG_WELCOME, welcomeBody("Refused"))
                                 .packet(MSG_WELCOME, welcomeBody("Refused"))
                                 .bytes());
  seeds.add("owner-quiet-mobile", Program(setup(false, OwnerAnswer::Quiet, kClientSide))
                                      .packet(MSG_WELCOME, welcomeBody("Phone", true))
                                      .sample(MSG_FILE_EXISTANCE)
                                      .bytes());
  seeds.add("relayed-mobile-welcome", Program(setup(false, OwnerAnswer::Announce, kRelayed))
                                          .packet(MSG_WELCOME, welcomeBody("Phone", true))
                                          .bytes());

  seeds.add("file-whole",
            Program(setup(true))
                .packet(MSG_FILE_TRANSFER, fileStart("00112233445566778899AABBCCDDEEFF"))
                .packet(MSG_FILE_TRANSFER_DATA, "hello ")
                .packet(MSG_FILE_TRANSFER_DATA, std::string(3000, 'w'))
                .packet(MSG_FILE_TRANSFER_END, "!")
                .bytes());
  seeds.add("handed-file-outlives-the-link", Program(setup(true))
                                                 .packet(MSG_FILE_TRANSFER, fileStart("KEPT"))
                                                 .packet(MSG_FILE_TRANSFER_END, "kept")
                                                 .packet(MSG_FILE_TRANSFER, fileStart("CUT"))
                                                 .packet(MSG_FILE_TRANSFER_DATA, "cut")
                                                 .restart(true)
                                                 .packet(MSG_FILE_TRANSFER, fileStart("KEPT2"))
                                                 .packet(MSG_FILE_TRANSFER_END, "kept too")
                                                 .newLink()
                                                 .takeAndToggleIncoming()
                                                 .bytes());
  seeds.add("file-empty", Program(setup(true))
                              .packet(MSG_FILE_TRANSFER, fileStart("EMPTY"))
                              .packet(MSG_FILE_TRANSFER_END)
                              .bytes());
  seeds.add("file-abort", Program(setup(true))
                              .packet(MSG_FILE_TRANSFER, fileStart("ABORTED"))
                              .packet(MSG_FILE_TRANSFER_DATA, "partial")
                              .packet(MSG_FILE_TRANSFER_ABORT)
                              .packet(MSG_FILE_TRANSFER_ABORT)
                              .packet(MSG_FILE_TRANSFER_DATA, "late")
                              .bytes());
  seeds.add("file-replaced", Program(setup(true))
                                 .packet(MSG_FILE_TRANSFER, fileStart("OLD"))
                                 .packet(MSG_FILE_TRANSFER_DATA, "old data")
                                 .packet(MSG_FILE_TRANSFER, fileStart("NEW"))
                                 .packet(MSG_FILE_TRANSFER_DATA, "new data")
                                 .packet(MSG_FILE_TRANSFER_END, "end")
                                 .bytes());
  seeds.add("file-write-refused", Program(setup(true))
                                      .packet(MSG_FILE_TRANSFER, fileStart("FULL"))
                                      .packet(MSG_FILE_TRANSFER_DATA, "fits")
                                      .breakWrites(false)
                                      .packet(MSG_FILE_TRANSFER_END, "does not")
                                      .packet(MSG_FILE_TRANSFER, fileStart("FULL2"))
                                      .breakWrites(false)
                                      .packet(MSG_FILE_TRANSFER_END)
                                      .packet(MSG_FILE_TRANSFER, fileStart("FULL3"))
                                      .breakWrites(false)
                                      .packet(MSG_FILE_TRANSFER_DATA, "refused")
                                      .bytes());
  seeds.add("incoming-unusable", Program(setup(true))
                                     .takeAndToggleIncoming()
                                     .packet(MSG_FILE_TRANSFER, fileStart("NOWHERE"))
                                     .takeAndToggleIncoming()
                                     .packet(MSG_FILE_TRANSFER, fileStart("SOMEWHERE"))
                                     .packet(MSG_FILE_TRANSFER_END, "x")
                                     .bytes());

  proto::UpdatedMetadataMessage metadata;
  fuzzsamples::fillMetadata(metadata);
  for (int i = 0; i < 20; ++i) {
    auto* file = metadata.add_files();
    *file = metadata.files(0);
    file->set_name("file " + std::to_string(i));
  }
  seeds.add("long-metadata",
            Program(setup(true)).longMessage(MSG_UPDATED_METADATA, encode(metadata), 300).bytes());
  seeds.add("long-welcome", Program(setup(false, OwnerAnswer::Announce, kRelayed))
                                .longMessage(MSG_WELCOME, welcomeBody(std::string(900, 'n')), 400)
                                .sample(MSG_REQUEST_UPDATED_METADATA)
                                .bytes());
  seeds.add("long-file-start", Program(setup(true))
                                   .longMessage(MSG_FILE_TRANSFER, fileStart("LONGSTART"), 4)
                                   .packet(MSG_FILE_TRANSFER_END, "data")
                                   .bytes());
  seeds.add("long-replaced-and-refused",
            Program(setup(true))
                .packet(MSG_LONG_MESSAGE_BEGIN, bigEndian(MSG_UPDATED_METADATA))
                .packet(MSG_LONG_MESSAGE_PART, "first")
                .packet(MSG_LONG_MESSAGE_BEGIN, bigEndian(MSG_FILE_EXISTANCE))
                .breakWrites(true)
                .packet(MSG_LONG_MESSAGE_PART, "refused")
                .packet(MSG_LONG_MESSAGE_BEGIN, bigEndian(MSG_LONG_MESSAGE_BEGIN))
                .packet(MSG_LONG_MESSAGE_END)
                .bytes());
  seeds.add("restart-and-new-link", Program(setup(true))
                                        .packet(MSG_FILE_TRANSFER, fileStart("CUT"))
                                        .packet(MSG_FILE_TRANSFER_DATA, "cut short")
                                        .restart(false)
                                        .packet(MSG_LONG_MESSAGE_BEGIN, bigEndian(MSG_WELCOME))
                                        .packet(MSG_LONG_MESSAGE_PART, "x")
                                        .newLink()
                                        .sample(MSG_NOTIFY_UPDATED_METADATA)
                                        .bytes());
  seeds.add("too-large",
            Program(setup(true))
                .packet(MSG_FILE_TRANSFER, fileStart("BIG"))
                .packet(MSG_FILE_TRANSFER_DATA,
                        std::string(trellisnet::PeerToPeerConnection::kEstablishedPacketSize -
                                        kTypeBytes + 1,
                                    'b'))
                .bytes());
  seeds.add("handshake-goodbye-pings-short", Program(setup(true))
                                                 .packet(MSG_PING)
                                                 .packet(MSG_PONG)
                                                 .sample(MSG_PEER_TO_PEER_INIT_HANDSHAKE)
                                                 .sample(MSG_PEER_TO_PEER_CONFIRM_HANDSHAKE)
                                                 .packet(MSG_SYNC_LAYER_GOODBYE)
                                                 .shortPacket("\x03\xe8")
                                                 .bytes());
}
