// ServerControlConnection: the client's standing connection to the control
// and relay server.
//
// It opens with the relay information of the latest successful sign-in:
// the server-issued ticket goes out byte for byte as the first packet (no
// type word; the ticket is itself a complete frame), every later packet is
// sealed with the information's session key and nonce ids. The server sends
// the relay ticket for relayed peer links (5001) and tells which clients of
// the account are connected (5002, 5003), have left (5005) or ask for a
// relayed link (5006); each goes to the ControlConnectionOwner. When the
// connection breaks, the owner's closeAll runs first; then, while reconnecting
// is wanted, a background sign-in on the AuthConnection fetches fresh relay
// information, with which the network service calls connectWithRelayInfo
// again.
//
// Threads: the network thread only. The context, the owner and the
// authentication connection must outlive this connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "foundation/random.h"
#include "foundation/secret.h"
#include "net/auth/auth_connection.h"
#include "net/relay/control_connection_owner.h"
#include "net/transport/tcp_connection.h"
#include "trellisproto/proto/relay_server_ticket.pb.h"

namespace trellisnet {

class ServerControlConnection : public PacketBasedTcpConnection {
 public:
  static constexpr int32_t kMaxPacketSize = 512;
  static constexpr double kConnectTimeoutSeconds = 10.0;
  static constexpr double kReconnectCooldownSeconds = 10.0;
  // The smallest ticket: a frame header alone.
  static constexpr size_t kMinTicketBytes = 36;

  ServerControlConnection(NetContext& context, ControlConnectionOwner& owner, AuthConnection& auth);
  ~ServerControlConnection() override;

  // Connects with the relay information of a successful sign-in (a copy is
  // kept). Information that cannot be used is refused with the Error line
  // "Invalid relay server information" and changes nothing: an address that
  // does not parse as IPv4 dotted text, a port outside 1-65535, a session
  // key other than 32 bytes, a nonce prefix other than 16, or a ticket that
  // is not a frame of 36 to 512 bytes whose bytes 8-11 hold its size - 36.
  // On an open socket the running connection ends first (the owner's
  // closeAll runs; reconnectWanted stays, no sign-in starts). The relay
  // ticket is dropped until the new connection's 5001. Information repeating
  // the last session key and client nonce prefix continues the packet
  // counter, so no nonce is used twice under one key.
  void connectWithRelayInfo(trellisproto::proto::RelayServerInfo info);

  // Networking has started: a broken connection starts a background sign-in.
  void setReconnectWanted() { reconnectWanted_ = true; }
  // The manager's stop: no reconnection, then close(false); the owner's
  // closeAll still runs and "closed but told not to reconnect" is logged.
  void stop();
  bool reconnectWanted() const { return reconnectWanted_; }

  // Ends the connection. Not quiet (every caller in the system): when it was
  // active, the owner's closeAll runs, then the background sign-in when
  // reconnecting is wanted and no sign-up or sign-in is pending (its success
  // brings fresh relay information anyway). Quiet: also clears
  // reconnectWanted.
  void close(bool quiet) override;

  // A 5001 has arrived on the current connection. Relayed links may start
  // only while this holds and the socket is open.
  bool ticketHeld() const { return ticketHeld_; }
  // The relay ticket a relayed link presents first: part 1, then part 2.
  const std::array<uint8_t, 16>& ticketPart1() const { return ticketPart1_; }
  const std::array<uint8_t, 16>& ticketPart2() const { return ticketPart2_; }
  // Seals the second packet (5004) of every relayed link.
  trellis::foundation::Key sessionKey() const { return sessionKey_.get(); }
  // Relayed links connect to remoteAddress() and this port; -1 before the
  // first connectWithRelayInfo.
  int32_t relayPort() const { return relayPort_; }

  // True when the information passes the checks of connectWithRelayInfo.
  static bool isUsableRelayInfo(const trellisproto::proto::RelayServerInfo& info);

 protected:
  uint64_t protocolIdentifier() const override;
  void encryptPacket(EncryptedPacket& frame, PlaintextBuffer& plaintext) override;
  bool decryptPacket(uint64_t protocolIdentifier, EncryptedPacket& frame,
                     PlaintextBuffer& plaintext) override;
  bool checkProtocolIdentifier(uint64_t protocolIdentifier) override;
  bool checkNonce(uint64_t protocolIdentifier, const trellis::foundation::Nonce& nonce) override;
  bool handlePacket(uint64_t protocolIdentifier, PlaintextBuffer& plaintext) override;
  void onEstablished() override;
  std::string describe() const override;

 private:
  void onClosed();
  bool handleTicket(const uint8_t* body, size_t size);
  bool handleClients(int32_t type, const uint8_t* body, size_t size);

  ControlConnectionOwner& owner_;
  AuthConnection& auth_;
  bool reconnectWanted_ = false;
  bool firstPacketSent_ = false;
  bool hasRelayInfo_ = false;
  // In memory core dumps leave out (foundation/secret.h); kept across
  // connections, so repeated information continues the counter.
  trellis::foundation::SecretKey sessionKey_;
  std::array<uint8_t, 16> ownNonceId_{};
  std::array<uint8_t, 16> peerNonceId_{};
  uint64_t sendCounter_ = 0;
  uint64_t receiveCounter_ = 0;
  trellisproto::proto::RelayServerInfo relayInfo_;
  std::array<uint8_t, 16> ticketPart1_{};
  std::array<uint8_t, 16> ticketPart2_{};
  bool ticketHeld_ = false;
  int32_t relayPort_ = -1;
};

}  // namespace trellisnet
