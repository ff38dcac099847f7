/*
 * Messages and files are turned into packets here, one per fillPacket call, each starting with a
 * message type. A message that fits goes out in a single packet; a longer one is serialized to a
 * temporary file and streamed as a begin packet, full parts and an end packet. A file is streamed
 * directly as full data packets closed by an end or abort packet. Between calls, the open file
 * handle tells how far a sender has come, and the returned status tells the caller whether to keep
 * the sender, drop it after this packet or send nothing.
 */
#include "net/transport/message_sender.h"

#include <algorithm>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "net/transport/temp_files.h"
#include "trellisproto/message_codec.h"

using trellis::foundation::createDirectories;
using trellis::foundation::deleteFile;
using trellis::foundation::FileHandle;
using trellis::foundation::FileStatus;
using trellis::foundation::formatString;
using trellis::foundation::getFileStatus;
using trellis::foundation::logErrnoError;
using trellis::foundation::logError;
using trellis::foundation::logMessage;
using trellis::foundation::SeekOrigin;

namespace trellisnet {

using trellisproto::kMessageTypeBytes;
using trellisproto::MessageType;
using trellisproto::writeMessageType;

// The size is taken from record_, not from `record`, which has been moved from by then; record_
// must therefore stay declared before remaining_.
ProtobufMessageSender::ProtobufMessageSender(OutgoingMessage&& record,
                                             std::string incomingDirectory)
    : record_(std::move(record)),
      remaining_(queuedRecordBytes(record_)),
      incomingDirectory_(std::move(incomingDirectory)) {}

// A sender dropped in the middle of a long message, as when FrameWriter::reset clears its queue,
// still takes its file along.
ProtobufMessageSender::~ProtobufMessageSender() { removeTempFile(); }

// May be called repeatedly: an empty path means there is nothing to delete. The path is cleared
// even when deleting fails, so that is not tried again.
void ProtobufMessageSender::removeTempFile() {
  closeIfOpen(tempFile_);
  if (tempPath_.empty()) return;
  if (!deleteFile(tempPath_)) logErrnoError(tempPath_, "Could not delete temporary file");
  tempPath_.clear();
}

MessageSendStatus ProtobufMessageSender::fillPacket(PlaintextBuffer& buffer) {
  // An open temporary file means the begin packet has been filled and the body is being streamed.
  if (tempFile_.isOpen()) {
    const MessageSendStatus status = continueLongMessage(buffer);
    if (status == MessageSendStatus::SENT_MORE) {
      const int64_t streamed =
          static_cast<int64_t>(buffer.length) - static_cast<int64_t>(kMessageTypeBytes);
      // Only body bytes count, not the type in front. The clamp keeps the count from going
      // negative should the file hold more than was estimated at construction.
      remaining_ = std::max<int64_t>(0, remaining_ - streamed);
    } else {
      remaining_ = 0;
    }
    return status;
  }
  const MessageSendStatus status = fillFirstPacket(buffer);
  // The begin packet carries no body, so remaining_ stays as it was.
  if (status != MessageSendStatus::SENT_MORE) remaining_ = 0;
  return status;
}

MessageSendStatus ProtobufMessageSender::fillFirstPacket(PlaintextBuffer& buffer) {
  const size_t capacity = buffer.capacity();
  // With a capacity of 1000, type and message of 999 bytes together go in one packet, and 1000
  // take the long way. A record without a message counts as size 0.
  const size_t size = record_.message ? record_.message->ByteSizeLong() : 0;
  // A message that would fill the payload exactly goes the long way too.
  if (size + kMessageTypeBytes >= capacity) return startLongMessage(buffer);
  size_t written = 0;
  if (!trellisproto::serializeWithType(record_.type, record_.message.get(), buffer.payload(),
                                       capacity, &written)) {
    logError("Error serializing protobuf message");
    return MessageSendStatus::NOTHING_SENT;
  }
  buffer.length = static_cast<int32_t>(written);
  return MessageSendStatus::SENT_LAST;
}

MessageSendStatus ProtobufMessageSender::startLongMessage(PlaintextBuffer& buffer) {
  // With no room behind the type, every part would count as full while carrying nothing, and the
  // stream would never end.
  if (record_.message == nullptr || buffer.capacity() <= kMessageTypeBytes) {
    return MessageSendStatus::NOTHING_SENT;
  }
  if (!createDirectories(incomingDirectory_)) return MessageSendStatus::NOTHING_SENT;
  const std::string path = makeUniqueTempPath(incomingDirectory_, "", kTempFileSuffix);
  tempFile_ = FileHandle::openReadWrite(path, true, true, kTempFileMode);
  // Only a file this sender created is ever removed by it.
  if (!tempFile_.isOpen()) return MessageSendStatus::NOTHING_SENT;
  tempPath_ = path;
  // The whole body is written before the begin packet is filled, so a serialization failure shows
  // before the peer has been sent anything.
  if (!trellisproto::serializeToFile(*record_.message, tempFile_)) {
    logError("Serializing protobuf message failed.");
    removeTempFile();
    return MessageSendStatus::NOTHING_SENT;
  }
  // Writing left the position at the end; without going back, the first read would find no body.
  if (!tempFile_.seek(0, SeekOrigin::Begin)) {
    removeTempFile();
    return MessageSendStatus::NOTHING_SENT;
  }
  writeMessageType(buffer.payload(), trellisproto::MSG_LONG_MESSAGE_BEGIN);
  // The second type is the message's own; the part and end packets carry only their own types, so
  // it is given here.
  writeMessageType(buffer.payload() + kMessageTypeBytes, record_.type);
  buffer.length = static_cast<int32_t>(2 * kMessageTypeBytes);
  return MessageSendStatus::SENT_MORE;
}

// The body is read in behind the space for the type, which is written last because only the reads
// show whether this is a part or the end.
MessageSendStatus ProtobufMessageSender::continueLongMessage(PlaintextBuffer& buffer) {
  const size_t capacity = buffer.capacity();
  size_t filled = kMessageTypeBytes;
  // A read may return less than asked, and only a full buffer or the end of the file settles the
  // packet's type.
  while (filled < capacity) {
    const int32_t n =
        tempFile_.read(buffer.payload() + filled, static_cast<uint32_t>(capacity - filled));
    if (n == 0) break;
    if (n < 0) {
      // The read failure is logged by the file handle; no 7002 follows.
      removeTempFile();
      return MessageSendStatus::NOTHING_SENT;
    }
    filled += static_cast<size_t>(n);
  }
  buffer.length = static_cast<int32_t>(filled);
  // With room for 1000 body bytes, a body of 2500 gives two parts and an end with 500. One of 2000
  // gives two parts and an end with the type alone, as the end is seen only by the next read.
  if (filled == capacity) {
    writeMessageType(buffer.payload(), trellisproto::MSG_LONG_MESSAGE_PART);
    return MessageSendStatus::SENT_MORE;
  }
  removeTempFile();
  writeMessageType(buffer.payload(), trellisproto::MSG_LONG_MESSAGE_END);
  return MessageSendStatus::SENT_LAST;
}

FileMessageSender::FileMessageSender(PeerNameProvider peerName, std::string path)
    : peerName_(std::move(peerName)), path_(std::move(path)) {}

std::string FileMessageSender::peerName() const { return peerName_ ? peerName_() : std::string(); }

MessageSendStatus FileMessageSender::fillPacket(PlaintextBuffer& buffer) {
  // Once started, a closed file means the end or abort packet has already been filled.
  if (started_ && !file_.isOpen()) return MessageSendStatus::NOTHING_SENT;
  const bool first = !started_;
  if (first) {
    // A failed open is not reported here: the closed handle skips the reading below and leaves the
    // type at abort.
    file_ = FileHandle::openRead(path_);
    FileStatus status{};
    // The size serves the log line only; the stream ends where reading ends, even if the file has
    // changed since.
    const unsigned long long size = getFileStatus(path_, status) ? status.size : 0;
    logMessage(
        formatString("Started sending file (size: %llu bytes) to %s", size, peerName().c_str()));
  }
  started_ = true;
  // Abort with no body is the default; only a full packet or a properly finished file replaces it.
  MessageType type = trellisproto::MSG_FILE_TRANSFER_ABORT;
  size_t length = kMessageTypeBytes;
  if (file_.isOpen()) {
    const size_t capacity = buffer.capacity();
    size_t filled = kMessageTypeBytes;
    // After the loop this holds the last read's result: 0 for the end of the file, negative for a
    // failure.
    int32_t n = 1;
    while (filled < capacity) {
      n = file_.read(buffer.payload() + filled, static_cast<uint32_t>(capacity - filled));
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    // A full packet is sent as data even when it took the file's last byte; the next call then
    // reads 0 and sends an end without body. The end also needs the close to succeed, otherwise
    // the transfer is aborted.
    if (filled == capacity) {
      type = trellisproto::MSG_FILE_TRANSFER_DATA;
      length = capacity;
    } else if (n == 0 && file_.close()) {
      type = trellisproto::MSG_FILE_TRANSFER_END;
      length = filled;
    } else {
      // Closing makes a further call return NOTHING_SENT. Bytes read before the failure are not
      // sent, as the length still covers the type alone.
      closeIfOpen(file_);
    }
  }
  writeMessageType(buffer.payload(), type);
  buffer.length = static_cast<int32_t>(length);
  if (type == trellisproto::MSG_FILE_TRANSFER_END) {
    logMessage(formatString("Finished sending file to %s", peerName().c_str()));
  } else if (type == trellisproto::MSG_FILE_TRANSFER_ABORT) {
    logMessage(formatString("Aborted sending file to %s", peerName().c_str()));
  }
  // An abort counts as SENT_LAST because its packet must go out; NOTHING_SENT would make
  // FrameWriter drop the sender without telling the peer.
  return type == trellisproto::MSG_FILE_TRANSFER_DATA ? MessageSendStatus::SENT_MORE
                                                      : MessageSendStatus::SENT_LAST;
}

}  // namespace trellisnet
