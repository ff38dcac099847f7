#include "net/relay/server_control_connection.h"

#include <sodium.h>

#include <cstring>
#include <utility>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/crypto.h"
#include "foundation/strings.h"
#include "net/platform/byte_strings.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/messages.h"

namespace trellisnet {

using trellisproto::MessageType;
namespace proto = trellisproto::proto;

namespace {

constexpr uint32_t kMaxPort = 65535;

bool isUsableTicket(const std::string& ticket) {
  if (ticket.size() < ServerControlConnection::kMinTicketBytes ||
      ticket.size() > static_cast<size_t>(ServerControlConnection::kMaxPacketSize)) {
    return false;
  }
  // The writer sends as many bytes as the frame's length field announces.
  return readBigEndian32(ticket.data() + kFrameLengthOffset) == ticket.size() - kFrameHeaderBytes;
}

}  // namespace

ServerControlConnection::ServerControlConnection(NetContext& context, ControlConnectionOwner& owner,
                                                 AuthConnection& auth)
    : PacketBasedTcpConnection(context, kMaxPacketSize), owner_(owner), auth_(auth) {}

ServerControlConnection::~ServerControlConnection() {
  reset();
  reconnectWanted_ = false;
}

bool ServerControlConnection::isUsableRelayInfo(const proto::RelayServerInfo& info) {
  const std::string& address = info.address();
  if (address.find('\0') != std::string::npos || InternetAddress::fromString(address).isNone()) {
    return false;
  }
  if (info.port() < 1 || info.port() > kMaxPort) return false;
  const proto::RelayServerTicketSharedClientServerInfo& shared = info.shared_info();
  return shared.session_key().size() == sizeof(Key) &&
         shared.client_nonce_prefix().size() == kNonceIdBytes &&
         shared.server_nonce_prefix().size() == kNonceIdBytes && isUsableTicket(info.ticket());
}

void ServerControlConnection::connectWithRelayInfo(proto::RelayServerInfo info) {
  if (!isUsableRelayInfo(info)) {
    // Used, it would connect to a broadcast address or port 0, overflow the
    // first packet, or seal with a zero key, and loop through background
    // sign-ins.
    logError("Invalid relay server information");
    return;
  }
  if (isSocketOpen()) {
    // The running connection is replaced without a loss report; the
    // clients it announced are gone with it.
    reset();
    owner_.closeAll();
  }
  const proto::RelayServerTicketSharedClientServerInfo& shared = info.shared_info();
  Key sessionKey{};
  std::array<uint8_t, 16> ownNonceId{}, peerNonceId{};
  stringToBytes(shared.session_key(), sessionKey);
  stringToBytes(shared.client_nonce_prefix(), ownNonceId);
  stringToBytes(shared.server_nonce_prefix(), peerNonceId);
  const bool sameKeyAndNonce =
      hasRelayInfo_ && sessionKey == sessionKey_.get() && ownNonceId == ownNonceId_;
  relayInfo_ = std::move(info);
  // The key is kept in secret memory only; the copy in the information goes.
  std::string* keyText = relayInfo_.mutable_shared_info()->mutable_session_key();
  sodium_memzero(keyText->data(), keyText->size());
  keyText->clear();
  hasRelayInfo_ = true;
  sessionKey_.set(sessionKey);
  sodium_memzero(sessionKey.data(), sessionKey.size());
  ownNonceId_ = ownNonceId;
  peerNonceId_ = peerNonceId;
  ticketPart1_ = {};
  ticketPart2_ = {};
  // Restarting at 1 under a repeated key and nonce id would seal two
  // plaintexts with one nonce.
  if (!sameKeyAndNonce) sendCounter_ = 1;
  receiveCounter_ = 0;
  relayPort_ = static_cast<int32_t>(relayInfo_.port());
  firstPacketSent_ = false;
  ticketHeld_ = false;
  PacketBasedTcpConnection::connect(InternetAddress::fromString(relayInfo_.address()), relayPort_,
                                    kConnectTimeoutSeconds, kReconnectCooldownSeconds);
}

void ServerControlConnection::stop() {
  reconnectWanted_ = false;
  close(false);
}

void ServerControlConnection::close(bool quiet) {
  const bool wasActive = isActive();
  reset();
  ticketHeld_ = false;  // the ticket belongs to the connection that brought it
  if (quiet) reconnectWanted_ = false;
  if (wasActive && !quiet) onClosed();
}

void ServerControlConnection::onClosed() {
  owner_.closeAll();
  if (!reconnectWanted_) {
    logVerbose("closed but told not to reconnect");
    return;
  }
  if (auth_.hasPendingUserRequest()) {
    // A background sign-in would cancel the user's request, which would then
    // never be answered; its success brings fresh relay information anyway.
    logVerbose("closed; the pending sign-in brings new relay information");
    return;
  }
  auth_.startBackgroundSignin();
}

uint64_t ServerControlConnection::protocolIdentifier() const { return ControlProtocolId; }

bool ServerControlConnection::checkProtocolIdentifier(uint64_t protocolIdentifier) {
  return protocolIdentifier == ControlProtocolId;
}

std::string ServerControlConnection::describe() const { return "Control connection"; }

void ServerControlConnection::onEstablished() {
  sendFunction([this](PlaintextBuffer& buffer) {
    const std::string& ticket = relayInfo_.ticket();
    // Checked by connectWithRelayInfo to fit the payload.
    std::memcpy(buffer.payload(), ticket.data(), ticket.size());
    buffer.length = static_cast<int32_t>(ticket.size());
    return MessageSendStatus::SENT_LAST;
  });
}

void ServerControlConnection::encryptPacket(EncryptedPacket& frame, PlaintextBuffer& plaintext) {
  if (!firstPacketSent_) {
    // The ticket is a complete frame made by the server and goes out
    // unchanged: the writer sends the length its bytes 8-11 announce.
    std::memcpy(frame.data(), plaintext.payload(), static_cast<size_t>(plaintext.length));
    firstPacketSent_ = true;
    return;
  }
  encryptPacketWithKey(frame, plaintext, sessionKey_.get(),
                       makeNonce(ownNonceId_.data(), sendCounter_), ControlProtocolId);
  ++sendCounter_;
}

bool ServerControlConnection::decryptPacket(uint64_t, EncryptedPacket& frame,
                                            PlaintextBuffer& plaintext) {
  return decryptPacketWithKey(frame, plaintext, sessionKey_.get());
}

bool ServerControlConnection::checkNonce(uint64_t, const Nonce& nonce) {
  return checkNonceCounter(nonce, peerNonceId_, receiveCounter_);
}

bool ServerControlConnection::handlePacket(uint64_t, PlaintextBuffer& plaintext) {
  const size_t length = plaintext.length < 0 ? 0 : static_cast<size_t>(plaintext.length);
  MessageType type;
  if (trellisproto::readMessageType(plaintext.payload(), length, &type)) {
    const uint8_t* body = plaintext.payload() + trellisproto::kMessageTypeBytes;
    const size_t size = length - trellisproto::kMessageTypeBytes;
    switch (type) {
      case trellisproto::MSG_SLAVE_CONNECTION_TICKET:
        return handleTicket(body, size);
      case trellisproto::MSG_CLIENTS_CONNECTED:
      case trellisproto::MSG_CLIENTS_CONNECTED_ALT:
      case trellisproto::MSG_CLIENTS_DISCONNECTED:
      case trellisproto::MSG_RELAY_CONNECTION_REQUEST:
        return handleClients(type, body, size);
      default:
        break;
    }
  }
  logError("Unknown message received");
  return false;
}

bool ServerControlConnection::handleTicket(const uint8_t* body, size_t size) {
  proto::SlaveConnectionTicket ticket;
  if (!trellisproto::parseFromArray(ticket, body, size)) return false;
  std::array<uint8_t, 16> part1{}, part2{};
  if (!stringToBytes(ticket.ticket_part_1(), part1) ||
      !stringToBytes(ticket.ticket_part_2(), part2)) {
    // A relayed link would present a zero or stale ticket.
    logError("Received relay ticket part of invalid length");
    return false;
  }
  ticketPart1_ = part1;
  ticketPart2_ = part2;
  ticketHeld_ = true;
  owner_.onRelayTicket();
  return true;
}

bool ServerControlConnection::handleClients(int32_t type, const uint8_t* body, size_t size) {
  proto::ConnectedClientsMessage message;
  if (!trellisproto::parseFromArray(message, body, size)) return false;
  // Every id is checked before the first is handled: a wrong one would be
  // taken as a zero or stale id.
  std::vector<ClientId> clients(static_cast<size_t>(message.clients_size()));
  for (int i = 0; i < message.clients_size(); ++i) {
    if (!ClientId::fromByteString(message.clients(i).client_id(), clients[i])) {
      logError("Received client id of invalid length");
      return false;
    }
  }
  const size_t waitingBefore = owner_.relayedLinksWaitingForRoom();
  for (const ClientId& client : clients) {
    if (type == trellisproto::MSG_CLIENTS_DISCONNECTED) {
      owner_.onClientDisconnected(client);
    } else if (type == trellisproto::MSG_RELAY_CONNECTION_REQUEST) {
      owner_.onRelayedConnectionRequest(client);
    } else {
      owner_.onClientConnected(client);
    }
  }
  const size_t waiting = owner_.relayedLinksWaitingForRoom();
  if (waiting > waitingBefore) {
    logError(
        formatString("Too many relayed connections pending: %zu clients wait for room", waiting));
  }
  return true;
}

}  // namespace trellisnet
