#include "net/peer/incoming_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/bytes.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "net/peer/peer_link_events.h"
#include "net/transport/net_context.h"
#include "net/transport/temp_files.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/message_factory.h"
#include "trellisproto/messages.h"

namespace trellisnet {

using trellisproto::kMessageTypeBytes;
using trellisproto::MessageType;
namespace proto = trellisproto::proto;

namespace {

// A long message's plaintext: the 7000 type word, then the inner type.
constexpr int32_t kLongMessageBeginBytes = 2 * static_cast<int32_t>(kMessageTypeBytes);

// How much of a file gathers before the disk is asked to start writing it.
constexpr int64_t kWritebackBytes = 8 << 20;

// Writes ranges of received files out on a thread of its own, and then lets
// the page cache drop them. The kernel submits the writeback in the caller's
// time, which the network thread needs for receiving. And a large file would
// otherwise fill the page cache with pages taken fresh from the system, which
// costs far more than reusing pages just freed (on a virtual machine whose
// free memory goes back to the host, each fresh page must first come back
// from it): once a range is on disk its pages go, and the next ranges reuse
// them. Created on first use and never destroyed (the network thread may use
// it while exit() runs).
class WritebackStarter {
 public:
  static WritebackStarter& instance() {
    static WritebackStarter* const starter = new WritebackStarter;
    return *starter;
  }

  // Asks for [offset, offset + length) of the file open as `fd` and returns
  // at once; the descriptor is duplicated, so the caller may close its own
  // meanwhile. Without a duplicate the range is only started, here.
  void start(int fd, int64_t offset, int64_t length) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ranges_.push_back({own, offset, length});
    wake_.notify_one();
  }

 private:
  struct Range {
    int fd;
    int64_t offset;
    int64_t length;
  };

  // How long the last range of a file waits for the file's next one before
  // it is finished on its own.
  static constexpr std::chrono::milliseconds kLastRangeWait{100};

  WritebackStarter() : thread_([this] { run(); }) { thread_.detach(); }

  [[noreturn]] void run() {
    std::optional<Range> started;  // being written, its pages still cached
    for (;;) {
      std::optional<Range> next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, kLastRangeWait, [this] { return !ranges_.empty(); });
        if (!ranges_.empty()) {
          next = ranges_.front();
          ranges_.pop_front();
        }
      }
      // Only hints: the fsync at the end decides whether the file is on disk.
      if (next) ::sync_file_range(next->fd, next->offset, next->length, SYNC_FILE_RANGE_WRITE);
      if (started) finish(*started);
      started = next;
    }
  }

  // Waits for the range to be on disk, then lets its pages go.
  static void finish(const Range& range) {
    ::sync_file_range(
        range.fd, range.offset, range.length,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(range.fd, range.offset, range.length, POSIX_FADV_DONTNEED);
    ::close(range.fd);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Range> ranges_;
  std::thread thread_;
};

size_t bodySize(const PlaintextBuffer& plaintext) {
  return plaintext.length > static_cast<int32_t>(kMessageTypeBytes)
             ? static_cast<size_t>(plaintext.length) - kMessageTypeBytes
             : 0;
}

// Closes the file and deletes it when something is there that is not a
// directory; clears the path.
void removeTemporary(FileHandle& file, std::string& path) {
  closeIfOpen(file);
  if (path.empty()) return;
  FileStatus status{};
  if (getFileStatus(path, status) && status.isDirectory == 0 && !deleteFile(path)) {
    logErrnoError(path, "Could not delete temporary file");
  }
  path.clear();
}

}  // namespace

IncomingTransfer::IncomingTransfer(Link& link) : link_(link) {}

IncomingTransfer::~IncomingTransfer() { discard(); }

void IncomingTransfer::discard() {
  skipping_ = false;
  refusalLogged_ = false;
  dropFile();
  dropLongMessage();
}

void IncomingTransfer::dropFile() { removeTemporary(file_, tempPath_); }

void IncomingTransfer::dropLongMessage() {
  removeTemporary(longFile_, longTempPath_);
  longBytes_ = 0;
}

bool IncomingTransfer::dispatchMessage(MessageType type, const PlaintextBuffer& plaintext) {
  return dispatch(type, plaintext, false);
}

bool IncomingTransfer::dispatch(MessageType type, const PlaintextBuffer& plaintext,
                                bool fromSpool) {
  // Sync messages travel only once the peer has introduced itself; its
  // welcome may be long enough to come as a long message.
  if (!link_.welcomeReceived()) {
    const bool longWelcome = (type == trellisproto::MSG_LONG_MESSAGE_PART ||
                              type == trellisproto::MSG_LONG_MESSAGE_END) &&
                             longFile_.isOpen() && longInnerType_ == trellisproto::MSG_WELCOME;
    if (type != trellisproto::MSG_WELCOME && type != trellisproto::MSG_LONG_MESSAGE_BEGIN &&
        !longWelcome) {
      logError(formatString("Received message before welcome - id: %d", static_cast<int>(type)));
      return false;
    }
  }
  if (trellisproto::isSyncMessageType(type)) {
    return handleSyncMessage(type, plaintext, trellisproto::createMessageForType(type), fromSpool);
  }
  switch (type) {
    case trellisproto::MSG_WELCOME:
      return handleWelcome(plaintext, fromSpool);
    case trellisproto::MSG_FILE_TRANSFER:
      return startFile(plaintext, fromSpool);
    case trellisproto::MSG_FILE_TRANSFER_DATA:
      return receiveFileData(plaintext);
    case trellisproto::MSG_FILE_TRANSFER_END:
      return endFile(plaintext);
    case trellisproto::MSG_FILE_TRANSFER_ABORT:
      return abortFile();
    case trellisproto::MSG_LONG_MESSAGE_BEGIN:
      return startLongMessage(plaintext);
    case trellisproto::MSG_LONG_MESSAGE_PART:
      return receiveLongData(plaintext);
    case trellisproto::MSG_LONG_MESSAGE_END:
      return endLongMessage(plaintext);
    default:
      logError("Unknown message encountered");
      return false;
  }
}

bool IncomingTransfer::parseMessage(const PlaintextBuffer& plaintext,
                                    google::protobuf::MessageLite& message, bool fromSpool) {
  if (!fromSpool) {
    return trellisproto::parseFromArray(message, plaintext.payload() + kMessageTypeBytes,
                                        bodySize(plaintext));
  }
  const bool parsed = longFile_.isOpen() && trellisproto::parseFromFile(message, longFile_);
  dropLongMessage();
  return parsed;
}

void IncomingTransfer::post(MessageType type,
                            std::unique_ptr<google::protobuf::MessageLite> message) {
  link_.events().postToSync(OutgoingMessage(link_.peerId(), type, std::move(message)));
}

bool IncomingTransfer::handleSyncMessage(MessageType type, const PlaintextBuffer& plaintext,
                                         std::unique_ptr<google::protobuf::MessageLite> message,
                                         bool fromSpool) {
  if (!parseMessage(plaintext, *message, fromSpool)) {
    logError(formatString("Error parsing sync message - id: %d", static_cast<int>(type)));
    return false;
  }
  post(type, std::move(message));
  return true;
}

bool IncomingTransfer::handleWelcome(const PlaintextBuffer& plaintext, bool fromSpool) {
  // A link is taken once: a second welcome finds it in no waiting table.
  if (link_.welcomeReceived()) {
    logError("Connection not found in pending conns");
    return false;
  }
  proto::WelcomeMessage welcome;
  if (!parseMessage(plaintext, welcome, fromSpool)) {
    logError("Error parsing welcome message");
    return false;
  }
  bool announce = false;
  if (!link_.acceptWelcome(welcome.client_info_1(), welcome.client_info_2(), welcome.workstation(),
                           welcome.mobile_internet(), announce)) {
    return false;
  }
  if (announce) {
    const Link::PeerFlags flags = link_.peerFlags();
    auto message = std::make_unique<proto::SyncLayerWelcomeMessage>();
    message->set_internet(flags.relayed);
    message->set_mobile(flags.mobile);
    message->set_workstation(flags.workstation);
    message->set_local_mobile(flags.localMobile);
    post(trellisproto::MSG_WELCOME, std::move(message));
  }
  return true;
}

bool IncomingTransfer::openTempFile(FileHandle& file, std::string& path, bool readable) {
  const std::string directory = link_.context().incomingDirectory();
  if (!createDirectories(directory)) {
    logErrnoError(directory, "Could not create directory");
    return false;
  }
  const std::string candidate = makeUniqueTempPath(directory, "", kTempFileSuffix);
  file = readable ? FileHandle::openReadWrite(candidate, true, true, kTempFileMode)
                  : FileHandle::openWrite(candidate, true, true, false, kTempFileMode);
  // Only a file this transfer created is ever deleted by it.
  if (!file.isOpen()) return false;
  path = candidate;
  return true;
}

bool IncomingTransfer::startFile(const PlaintextBuffer& plaintext, bool fromSpool) {
  proto::FileTransferMessage message;
  if (!parseMessage(plaintext, message, fromSpool)) {
    logError("Error parsing file transfer message");
    return false;
  }
  stopwatch_.start();
  bytesReceived_ = 0;
  if (file_.isOpen()) {
    logError("New file transferred while old is still in progress. Discarding old file.");
    dropFile();
  }
  skipping_ = false;
  fileId_ = message.file_id();
  logMessage(
      formatString("Receiving file id %s from %s", fileId_.c_str(), link_.peerName().c_str()));
  // Only a file the sync engine asked this peer for, and no more of it than
  // the size it registered, may be written: a stream has no limit of its
  // own, so any peer could otherwise fill the disk.
  const std::optional<int64_t> allowed = link_.context().takeExpectedFile(link_.peerId(), fileId_);
  if (!allowed) {
    // Nothing of it is written. The link stays: the stream may answer a
    // request this client made on the peer's previous link, which the peer
    // handled only after that link was gone; its next streams answer this
    // link's requests.
    logError(formatString("File id %s from %s was not requested", fileId_.c_str(),
                          link_.peerName().c_str()));
    skipping_ = true;
    return true;
  }
  fileBytesAllowed_ = *allowed;
  fileBytes_ = 0;
  writebackStart_ = 0;
  if (!openTempFile(file_, tempPath_, false)) return false;
  // A large file's blocks are reserved at once, beyond its end: writing into
  // them costs the page cache less than reserving block by block. Only a
  // hint (a file system without it, or too little space, is no failure
  // here); the file stays the size of what arrives.
  if (fileBytesAllowed_ >= kWritebackBytes) {
    ::fallocate(file_.fd(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(fileBytesAllowed_));
  }
  return true;
}

bool IncomingTransfer::receiveFileData(const PlaintextBuffer& plaintext) {
  if (skipping_) return true;
  if (!file_.isOpen()) {
    logError("Receiving file content but file is not open, ignoring");
    return false;
  }
  if (!withinRequestedSize(plaintext) || !writeChunk(plaintext, file_, tempPath_)) return false;
  bytesReceived_ += plaintext.length;
  startWriteback();
  return true;
}

// Starts the disk writing the file's bytes received so far, once enough
// have gathered, without waiting for it (and not on this thread): the fsync
// at the end then finds little left to write, where it would otherwise write
// the whole file while the link waits. Only a hint; the fsync still decides
// whether the file is on disk.
void IncomingTransfer::startWriteback() {
  if (fileBytes_ - writebackStart_ < kWritebackBytes) return;
  WritebackStarter::instance().start(file_.fd(), writebackStart_, fileBytes_ - writebackStart_);
  writebackStart_ = fileBytes_;
}

bool IncomingTransfer::withinRequestedSize(const PlaintextBuffer& plaintext) {
  fileBytes_ += static_cast<int64_t>(bodySize(plaintext));
  if (fileBytes_ <= fileBytesAllowed_) return true;
  logError(formatString("File id %s from %s is larger than the %lld bytes requested",
                        fileId_.c_str(), link_.peerName().c_str(),
                        static_cast<long long>(fileBytesAllowed_)));
  dropFile();
  return false;
}

bool IncomingTransfer::endFile(const PlaintextBuffer& plaintext) {
  if (skipping_) {
    skipping_ = false;
    return true;
  }
  if (!file_.isOpen()) {
    logError("Receiving file content but file is not open, ignoring");
    return false;
  }
  if (!withinRequestedSize(plaintext)) return false;
  const bool written = writeChunk(plaintext, file_, tempPath_);
  bytesReceived_ += plaintext.length;
  const double seconds = stopwatch_.elapsedSeconds();
  logMessage(formatString("Received %llu bytes in %0.3f seconds (%0.3f mbit/sec)",
                          static_cast<unsigned long long>(bytesReceived_), seconds,
                          static_cast<double>(bytesReceived_) * 8 / seconds * 0.000001));
  // A file that could not be written whole or made durable is no copy of
  // the peer's: it is deleted and the transfer reported as failed, so the
  // sync engine can ask again.
  if (!written) {
    postReceipt(true);
    return true;
  }
  Stopwatch fsyncTime;
  fsyncTime.start();
  const bool synced = file_.fsync();
  logMessage(formatString("fsync elapsed %0.3f seconds", fsyncTime.elapsedSeconds()));
  if (!synced) {
    dropFile();
    postReceipt(true);
    return true;
  }
  if (!closeIfOpen(file_)) return false;
  postReceipt(false);
  // The file now belongs to the sync engine.
  tempPath_.clear();
  return true;
}

void IncomingTransfer::postReceipt(bool failed) {
  auto receipt = std::make_unique<proto::FileTransferMessage>();
  receipt->set_file_id(fileId_);
  if (failed) {
    receipt->set_failed(true);
  } else {
    receipt->set_path(tempPath_);
    receipt->set_failed(false);
  }
  post(trellisproto::MSG_FILE_TRANSFER, std::move(receipt));
}

bool IncomingTransfer::abortFile() {
  logError("File sending aborted - deleting temp file.");
  skipping_ = false;
  // Without a transfer in progress there is nothing to fail: the last
  // transfer's id has been reported already, or it was skipped.
  if (!file_.isOpen()) return true;
  dropFile();
  postReceipt(true);
  return true;
}

bool IncomingTransfer::startLongMessage(const PlaintextBuffer& plaintext) {
  if (plaintext.length < kLongMessageBeginBytes) {
    logError("Could not get id of long message (too short)");
    return false;
  }
  const MessageType inner = trellisproto::readMessageType(plaintext.payload() + kMessageTypeBytes);
  // Anything that cannot be too large for one packet (a long message inside a
  // long message above all) is refused.
  if (!trellisproto::isLongMessageInnerType(inner) ||
      (!link_.welcomeReceived() && inner != trellisproto::MSG_WELCOME)) {
    logError(formatString("Invalid long message type: %d", static_cast<int>(inner)));
    return false;
  }
  longInnerType_ = inner;
  if (longFile_.isOpen()) {
    logError("New long message transferred while old is still in progress. Discarding old file.");
    dropLongMessage();
  }
  longBytes_ = 0;
  return openTempFile(longFile_, longTempPath_, true);
}

bool IncomingTransfer::receiveLongData(const PlaintextBuffer& plaintext) {
  if (!longFile_.isOpen()) {
    logError("Receiving long message but file is not open, ignoring");
    return false;
  }
  // A spool the parser would refuse can never become a message.
  longBytes_ += bodySize(plaintext);
  if (longBytes_ > trellisproto::kMaxParseBytes) {
    // A peer whose message can only be this large sends it again on every
    // new link: its first link reports it as an error, the later ones in a
    // verbose line.
    const std::string line =
        formatString("Long message too large - discarding (type %d past %zu bytes) -> teardown",
                     static_cast<int>(longInnerType_), trellisproto::kMaxParseBytes);
    link_.logTooLargeMessage(line);
    refusalLogged_ = true;
    dropLongMessage();
    return false;
  }
  return writeChunk(plaintext, longFile_, longTempPath_);
}

bool IncomingTransfer::endLongMessage(const PlaintextBuffer& plaintext) {
  if (!receiveLongData(plaintext)) return false;
  if (!longFile_.seek(0, SeekOrigin::Begin)) return false;
  const bool handled = dispatch(longInnerType_, plaintext, true);
  // The inner message's parse has taken the spool; nothing else may.
  dropLongMessage();
  return handled;
}

bool IncomingTransfer::writeChunk(const PlaintextBuffer& plaintext, FileHandle& file,
                                  std::string& path) {
  const size_t n = bodySize(plaintext);
  if (n < 1) return true;
  const uint8_t* data = plaintext.payload() + kMessageTypeBytes;
  size_t written = 0;
  while (written < n) {
    const int32_t result = file.write(data + written, static_cast<uint32_t>(n - written));
    if (result < 0) {
      removeTemporary(file, path);
      return false;
    }
    written += static_cast<size_t>(result);
  }
  return true;
}

}  // namespace trellisnet
