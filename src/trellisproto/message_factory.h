// Which message class travels under each MessageType code, as the table of
// trellisproto/message_table.h gives it.
//
// Code 1000 carries a WelcomeMessage between peers but a
// SyncLayerWelcomeMessage from the network layer to the sync engine, and code
// 3000 exists only inside the process, so the answer depends on where the
// message is: MessageOrigin says which.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <memory>

#include "trellisproto/message_type.h"

namespace trellisproto {

enum class MessageOrigin {
  Wire,       // the body of a packet on a TCP connection
  InProcess,  // a record between the network layer and the sync engine
};

// A new message, in its default state, of the class carried under `type`;
// null for a code that carries no protobuf body there (pings, raw file and
// long-message data, 8006, a wire-only code in-process, an unknown code).
// Under 5001 the control connection receives a SlaveConnectionTicket; the
// raw ticket that opens a relayed link is not a message.
std::unique_ptr<google::protobuf::MessageLite> createMessageForType(
    MessageType type, MessageOrigin origin = MessageOrigin::Wire);

// Parses a packet body that arrived under `type` (trellisproto::parseFromArray
// rules). Null when the code carries no message on the wire or the body does
// not parse.
std::unique_ptr<google::protobuf::MessageLite> parseMessageForType(MessageType type,
                                                                   const void* body, size_t size);

}  // namespace trellisproto
