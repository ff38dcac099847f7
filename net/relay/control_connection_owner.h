// ControlConnectionOwner: what the control connection tells its owner (the
// peer connection manager) about the account's other clients and about its
// own state.
//
// Every call comes on the network thread from inside the control
// connection's packet handling or close. The owner may send on the
// connection from inside a call (5007, say); it must not destroy it there.
#pragma once

#include <cstddef>

#include "net/platform/client_id.h"

namespace trellisnet {

class ControlConnectionOwner {
 public:
  virtual ~ControlConnectionOwner() = default;

  // 5002 or 5003: the client is connected to the server. One call per
  // listed client, in the message's order; an empty list makes none.
  virtual void onClientConnected(const ClientId& client) = 0;
  // 5005: the client has left the server.
  virtual void onClientDisconnected(const ClientId& client) = 0;
  // 5006: the client asks this one for a relayed link.
  virtual void onRelayedConnectionRequest(const ClientId& client) = 0;
  // The control connection has broken or is being replaced: forget the
  // clients it announced and end their relayed links. Called before any
  // reconnection starts.
  virtual void closeAll() = 0;
  // A 5001 arrived: the connection now holds a relay ticket (ticketHeld()),
  // so relayed links may be opened. Called after every 5001, a replacing
  // one included.
  virtual void onRelayTicket() = 0;
  // Clients whose relayed link waits for room among the pending ones: the
  // connection logs one Error line for a message that made this grow.
  virtual size_t relayedLinksWaitingForRoom() const { return 0; }
};

}  // namespace trellisnet
