/*
 * Moves message records so that the source ends up empty, and measures a record's queued size.
 */
#include "net/transport/outgoing_message.h"

namespace trellisnet {

OutgoingMessage::OutgoingMessage(OutgoingMessage&& other) noexcept
    : peer(other.peer), type(other.type), message(std::move(other.message)) {
  // The peer and type are plain copies and need resetting; the unique_ptr empties itself.
  other.peer = ClientId();
  other.type = trellisproto::kNoMessageType;
}

OutgoingMessage& OutgoingMessage::operator=(OutgoingMessage&& other) noexcept {
  // Without this test a self-move would clear the record's own peer and type.
  if (this != &other) {
    peer = other.peer;
    type = other.type;
    message = std::move(other.message);
    other.peer = ClientId();
    other.type = trellisproto::kNoMessageType;
  }
  return *this;
}

int64_t queuedRecordBytes(const OutgoingMessage& record) {
  const size_t body = record.message != nullptr ? record.message->ByteSizeLong() : 0;
  return static_cast<int64_t>(body + trellisproto::kMessageTypeBytes);
}

}  // namespace trellisnet
