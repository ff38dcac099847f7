// OutgoingMessage: one message on its way between the network layer and the
// sync engine, in either direction: the peer, the type code and the owned
// message.
//
// Records are moved, never copied. Moving takes the message over and leaves
// the source empty (zero peer, type -1, no message); moving into a record that
// still owns a message deletes that message first.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <memory>

#include "net/platform/client_id.h"
#include "trellisproto/message_type.h"

namespace trellisnet {

struct OutgoingMessage {
  OutgoingMessage() = default;
  OutgoingMessage(const ClientId& peer, trellisproto::MessageType type,
                  std::unique_ptr<google::protobuf::MessageLite> message)
      : peer(peer), type(type), message(std::move(message)) {}
  OutgoingMessage(OutgoingMessage&& other) noexcept;
  OutgoingMessage& operator=(OutgoingMessage&& other) noexcept;
  OutgoingMessage(const OutgoingMessage&) = delete;
  OutgoingMessage& operator=(const OutgoingMessage&) = delete;

  bool empty() const { return type == trellisproto::kNoMessageType && message == nullptr; }

  ClientId peer;
  trellisproto::MessageType type = trellisproto::kNoMessageType;
  std::unique_ptr<google::protobuf::MessageLite> message;
};

// What a record weighs while it waits to be written: its type word and its
// serialised body. The send queues' accounting (NetService::queuedBytes)
// counts records by this measure.
int64_t queuedRecordBytes(const OutgoingMessage& record);

}  // namespace trellisnet
