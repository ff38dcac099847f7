// ControlChannel: what the peer connection manager, its relayed links and
// the network service use of the control connection to the relay server.
//
// The manager owns one; in the system it is a ServerControlChannel, which
// owns the ServerControlConnection built with the manager as its owner, and
// tests put a fake in its place. Network thread only.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/random.h"
#include "net/platform/internet_address.h"
#include "net/relay/server_control_connection.h"
#include "net/transport/outgoing_message.h"
#include "trellisproto/proto/relay_server_ticket.pb.h"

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
  virtual trellis::foundation::Key sessionKey() const = 0;

  virtual void pingIfIdle() = 0;
  virtual void send(OutgoingMessage&& message) = 0;
  // Sign-out: no reconnecting, then the connection closes with its loss
  // handling (which runs the owner's closeAll when it was active).
  virtual void stop() = 0;

  // The network service's calls: after every successful sign-in, and when
  // networking starts.
  virtual void connectWithRelayInfo(trellisproto::proto::RelayServerInfo info) = 0;
  virtual void setReconnectWanted() = 0;
  // Reconnecting is wanted and no connection is open or under way: only
  // new relay information brings the connection back.
  virtual bool awaitsRelayInfo() const = 0;
};

// The system's control channel: the control connection itself.
class ServerControlChannel : public ControlChannel {
 public:
  // The arguments are those of the ServerControlConnection it owns.
  ServerControlChannel(NetContext& context, ControlConnectionOwner& owner, AuthConnection& auth)
      : connection_(context, owner, auth) {}

  bool relayReady() const override;
  InternetAddress relayAddress() const override { return connection_.remoteAddress(); }
  int32_t relayPort() const override { return connection_.relayPort(); }
  RelayTicket relayTicket() const override;
  trellis::foundation::Key sessionKey() const override { return connection_.sessionKey(); }
  void pingIfIdle() override { connection_.pingIfIdle(); }
  void send(OutgoingMessage&& message) override { connection_.send(std::move(message)); }
  void stop() override { connection_.stop(); }
  void connectWithRelayInfo(trellisproto::proto::RelayServerInfo info) override {
    connection_.connectWithRelayInfo(std::move(info));
  }
  void setReconnectWanted() override { connection_.setReconnectWanted(); }
  bool awaitsRelayInfo() const override {
    return connection_.reconnectWanted() && !connection_.isActive();
  }

  ServerControlConnection& connection() { return connection_; }

 private:
  ServerControlConnection connection_;
};

}  // namespace trellisnet
