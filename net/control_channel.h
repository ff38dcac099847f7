// ControlChannel: what the peer connection manager and its relayed links use
// of the control connection to the relay server.
//
// The manager owns one; in the system it wraps the ServerControlConnection
// that the manager builds with itself as the owner, and tests put a fake in
// its place. Network thread only.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/random.h"
#include "net/internet_address.h"
#include "net/outgoing_message.h"

namespace trellisnet {

// The 32 bytes that open a relayed link: the control connection's ticket
// part 1, then part 2.
using RelayTicket = std::array<uint8_t, 32>;

class ControlChannel {
 public:
  virtual ~ControlChannel() = default;

  // The socket is open and a relay ticket arrived on the current
  // connection: relayed links can be opened now.
  virtual bool relayReady() const = 0;
  // Where relayed links connect: the control connection's remote address
  // and the relay port of its relay information.
  virtual InternetAddress relayAddress() const = 0;
  virtual int32_t relayPort() const = 0;
  virtual RelayTicket relayTicket() const = 0;
  // Seals the second packet of a relayed link.
  virtual Key sessionKey() const = 0;

  virtual void pingIfIdle() = 0;
  virtual void send(OutgoingMessage&& message) = 0;
  // Sign-out: no reconnecting, then the connection closes with its loss
  // handling (which runs the owner's closeAll when it was active).
  virtual void stop() = 0;
};

}  // namespace trellisnet
