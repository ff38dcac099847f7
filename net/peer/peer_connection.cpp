/*
 * Carries a peer link through its handshake and then moves messages both ways, directly or through
 * a relay. state_ decides how outgoing packets are sealed, what an incoming packet must be and
 * whether send() queues or holds back. Both ends send an Init and answer the other's with a
 * Confirm; completeHandshake then sends the welcome ahead of held-back messages, and later packets
 * go to incoming_. A start runs prepareStart first, since the Init carries the fresh nonce id. The
 * owner may close the link from inside its handshake callback, so state_ is checked again
 * afterwards.
 */
#include "net/peer/peer_connection.h"

#include <cstring>
#include <stdexcept>

#include "foundation/bytes.h"
#include "foundation/crypto.h"
#include "foundation/log.h"
#include "foundation/random.h"
#include "net/platform/byte_strings.h"
#include "net/relay/control_channel.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/messages.h"

namespace trellisnet {

using trellisproto::kMessageTypeBytes;
using trellisproto::MessageType;

// Frames a plaintext without encrypting it: nonce and tag are zeros and the body is copied as it
// is. False, with the frame untouched, when the length is negative, beyond the buffer or too big
// for the frame.
bool sealPlain(EncryptedPacket& frame, const PlaintextBuffer& plaintext,
               uint64_t protocolIdentifier) {
  if (plaintext.length < 0) return false;
  const size_t n = static_cast<size_t>(plaintext.length);
  if (n > plaintext.capacity() || n + kFrameOverheadBytes > frame.size()) return false;
  uint8_t* out = frame.data();
  writeBigEndian64(out, protocolIdentifier);
  // The length field counts body and tag but not the header, so a 40-byte body gives 40 +
  // kFrameTagBytes.
  writeBigEndian32(out + kFrameLengthOffset, static_cast<uint32_t>(n + kFrameTagBytes));
  std::memset(out + kFrameNonceOffset, 0, kFrameHeaderBytes - kFrameNonceOffset);
  std::memcpy(out + kFrameHeaderBytes, plaintext.payload(), n);
  std::memset(out + kFrameHeaderBytes + n, 0, kFrameTagBytes);
  return true;
}

// The timer is only created here; the start paths arm it. Its callback holds `this`, which is why
// the destructor stops it.
PeerToPeerConnection::PeerToPeerConnection(NetContext& context, PeerLinkOwner& owner,
                                           PeerLinkEvents& events)
    : PacketBasedTcpConnection(context, kHandshakePacketSize),
      owner_(owner),
      events_(events),
      ownNonceId_(randomBytes16()),
      welcomeTimer_(context.timers().createTimer([this] { onWelcomeDeadline(); })) {}

// Cleans up like close() but does not tell the owner that the link closed.
PeerToPeerConnection::~PeerToPeerConnection() {
  // File requests that never went out take their registrations along.
  for (const OutgoingMessage& message : heldBack_) {
    if (message.type != trellisproto::MSG_REQUEST_FILE_TRANSFER) continue;
    const auto* request =
        dynamic_cast<const trellisproto::proto::RequestFileTransferMessage*>(message.message.get());
    if (request != nullptr) context().dropExpectedFile(message.peer, request->file_id());
  }
  heldBack_.clear();
  heldBackBytes_ = 0;
  welcomeTimer_->stop();
  reset();
  state_ = PeerLinkState::AWAITING_HANDSHAKE_INIT;
  incoming_.discard();
}

// Built afresh on each call, so a later change of the link's flags shows in the next call.
IncomingTransfer::Link::PeerFlags PeerToPeerConnection::TransferView::peerFlags() const {
  return PeerFlags{link_.relayed_, link_.workstation_, link_.mobile_, link_.localMobile_};
}

bool PeerToPeerConnection::TransferView::acceptWelcome(const std::string& info1,
                                                       const std::string& info2, bool workstation,
                                                       bool mobileInternet, bool& announce) {
  // Set before the owner is asked: the owner's callback already sees a welcomed link, and the flag
  // stays set even if the owner refuses.
  link_.welcomeReceived_ = true;
  return link_.owner_.onConnectionEstablished(link_, info1, info2, workstation, mobileInternet,
                                              announce);
}

void PeerToPeerConnection::TransferView::logTooLargeMessage(const std::string& line) {
  if (link_.owner_.firstTooLargeMessageFrom(link_.peerId_)) {
    link_.logError(line);
  } else {
    link_.logVerbose(line);
  }
}

// Tells the sink changes, not totals. With 300 bytes reported for a peer and 500 queued now, it
// sends +200; an unchanged total sends nothing.
void PeerToPeerConnection::onQueuedBytesChanged() {
  const int64_t bytes = queuedBytes();
  if (peerId_ == reportedPeer_) {
    if (bytes == reportedBytes_) return;
    const int64_t delta = bytes - reportedBytes_;
    // Updated before the event goes out, so a nested call from the sink works from the new total
    // and does not report the same bytes twice.
    reportedBytes_ = bytes;
    events_.onQueuedBytesChanged(peerId_, delta);
    return;
  }
  // The peer's id became known (an accepted link's Init) or the object
  // was started for another peer: what was told goes with the old id.
  const ClientId previous = reportedPeer_;
  // Both old values are kept before the records change. If 300 bytes were told for the old id and
  // 500 are queued now, the old id gets -300 and the new one +500, so the sums per peer stay
  // right.
  const int64_t withdrawn = reportedBytes_;
  reportedPeer_ = peerId_;
  reportedBytes_ = bytes;
  if (withdrawn != 0) events_.onQueuedBytesChanged(previous, -withdrawn);
  if (bytes != 0) events_.onQueuedBytesChanged(peerId_, bytes);
}

// Resets what belongs to one run of the link. peerId_ is left alone; the callers that know the
// peer set it afterwards.
void PeerToPeerConnection::prepareStart(PeerLinkState state, bool clientSide, bool relayed) {
  // Must be redrawn whenever sendCounter_ goes back to 1. Nonces are made of this id and the
  // counter under a shared LAN key, so keeping the id would repeat nonces already used with that
  // key.
  ownNonceId_ = randomBytes16();
  peerNonceId_.fill(0);
  sendCounter_ = 1;
  receiveCounter_ = 0;
  state_ = state;
  clientSide_ = clientSide;
  relayed_ = relayed;
  welcomeReceived_ = false;
}

// The peer is not known yet; its id is taken from its Init. prepareStart has to come before the
// Init is sent, because the Init announces the nonce id drawn there.
void PeerToPeerConnection::acceptSocket(Socket&& socket, const Endpoint& peer) {
  prepareStart(PeerLinkState::AWAITING_HANDSHAKE_INIT, false, false);
  attachSocket(std::move(socket), peer);
  welcomeTimer_->arm(kWelcomeDeadlineSeconds);
  sendHandshakeInit();
}

void PeerToPeerConnection::connectLocal(InternetAddress address, int32_t port,
                                        const ClientId& peer) {
  prepareStart(PeerLinkState::AWAITING_HANDSHAKE_INIT, true, false);
  // Set before anything is sent: the peer's Init must carry exactly this id or the handshake
  // fails.
  peerId_ = peer;
  connect(address, port, kConnectTimeoutSeconds, -1.0);
  // Waits in the send queue until the connect completes.
  sendHandshakeInit();
}

// Queues nothing itself. The ticket, the connection request and the Init follow in onEstablished
// once the relay has accepted the connection.
void PeerToPeerConnection::connectRelayed(const ClientId& peer) {
  prepareStart(PeerLinkState::SENDING_RELAY_TICKET, false, true);
  peerId_ = peer;
  const ControlChannel& control = owner_.controlChannel();
  connect(control.relayAddress(), control.relayPort(), kConnectTimeoutSeconds,
          kRelayedCooldownSeconds);
}

void PeerToPeerConnection::onEstablished() {
  // An accepted link's deadline runs from the accept.
  if (isOutgoing()) welcomeTimer_->arm(kWelcomeDeadlineSeconds);
  // A local outgoing link has already queued its Init in connectLocal; what follows is the relay's
  // opening.
  if (state_ != PeerLinkState::SENDING_RELAY_TICKET) return;
  const RelayTicket ticket = owner_.controlChannel().relayTicket();
  // The ticket goes out as raw bytes after the message type, not as a protobuf message. It is
  // captured by value because the function may run after this method has returned. The order
  // ticket, request, Init is fixed: encryptPacket picks the sealing by counting packets through
  // state_, not by looking at their type.
  sendFunction([ticket](PlaintextBuffer& buffer) {
    trellisproto::writeMessageType(buffer.payload(), trellisproto::MSG_SLAVE_CONNECTION_TICKET);
    std::memcpy(buffer.payload() + kMessageTypeBytes, ticket.data(), ticket.size());
    buffer.length = static_cast<int32_t>(kMessageTypeBytes + ticket.size());
    return MessageSendStatus::SENT_LAST;
  });
  auto request = std::make_unique<trellisproto::proto::SlaveConnectionRequest>();
  request->set_peer_client_id(peerId_.toByteString());
  request->set_data(std::string());
  // Calls the base class directly, since this class's send() would hold the message back until the
  // handshake is done.
  PacketBasedTcpConnection::send(
      OutgoingMessage(peerId_, trellisproto::MSG_SLAVE_CONNECTION_REQUEST, std::move(request)));
  sendHandshakeInit();
}

// Sealing a packet also advances the relay opening. The first packet goes out plain, the second
// under the control channel's session key, and from the third on, the Init included, packets use
// the LAN key. A local link starts in the default case.
void PeerToPeerConnection::encryptPacket(EncryptedPacket& frame, PlaintextBuffer& plaintext) {
  switch (state_) {
    case PeerLinkState::SENDING_RELAY_TICKET:
      sealPlain(frame, plaintext, RelayTicketProtocolId);
      state_ = PeerLinkState::SENDING_RELAY_REQUEST;
      return;
    case PeerLinkState::SENDING_RELAY_REQUEST: {
      Nonce nonce;
      // A random nonce, so sendCounter_ is not spent on the relay's request and the Init that
      // follows still goes out with counter 1.
      fillRandomBytes(nonce.data(), nonce.size());
      encryptPacketWithKey(frame, plaintext, owner_.controlChannel().sessionKey(), nonce,
                           ControlProtocolId);
      state_ = PeerLinkState::AWAITING_HANDSHAKE_INIT;
      return;
    }
    default: {
      const SealParameters parameters = nextSealParameters();
      encryptPacketWithKey(frame, plaintext, parameters.key, parameters.nonce,
                           parameters.protocolIdentifier);
    }
  }
}

// Uses up a counter value on each call: 1 for the first packet of a run, then 2, and so on. Call
// it once per packet and in sending order, since the receiver checks the counter.
SealParameters PeerToPeerConnection::nextSealParameters() {
  return {context().lanKey(), makeNonce(ownNonceId_.data(), sendCounter_++), PeerProtocolId};
}

bool PeerToPeerConnection::decryptPacket(uint64_t, EncryptedPacket& frame,
                                         PlaintextBuffer& plaintext) {
  // Without a LAN key nothing from a peer can be opened, so the packet is refused.
  if (!context().hasLanKey()) return false;
  return decryptPacketWithKey(frame, plaintext, context().lanKey());
}

// Gives no key during the handshake, when handling a packet can still change the state or end the
// link.
std::optional<Key> PeerToPeerConnection::openAheadKey() {
  if (state_ != PeerLinkState::ESTABLISHED || !context().hasLanKey()) return std::nullopt;
  return context().lanKey();
}

bool PeerToPeerConnection::checkProtocolIdentifier(uint64_t protocolIdentifier) {
  return protocolIdentifier == PeerProtocolId;
}

bool PeerToPeerConnection::checkNonce(uint64_t, const Nonce& nonce) {
  // The peer's nonce id is known only from its Init on.
  const bool idKnown =
      state_ == PeerLinkState::AWAITING_HANDSHAKE_CONFIRM || state_ == PeerLinkState::ESTABLISHED;
  // Before the Init has been handled, the expected id is taken from the packet's own nonce, so
  // just the counter is really tested. Afterwards the id must be the one the Init announced, which
  // ties later packets to this run of the peer's link.
  const std::array<uint8_t, 16> expected = idKnown ? peerNonceId_ : nonceId(nonce.data());
  return checkNonceCounter(nonce, expected, receiveCounter_);
}

void PeerToPeerConnection::sendHandshakeInit() {
  // The peer's Init and Confirm are awaited like pings, so a peer that never
  // completes the handshake is torn down by the idle timer.
  addOutstandingPings(2);
  auto init = std::make_unique<trellisproto::proto::PeerToPeerInitHandshake>();
  init->set_protocol_version(kProtocolVersion);
  init->set_identity(context().ownClientId().toByteString());
  // The peer stores this as the id it expects in the nonces of later packets, and echoes it in its
  // Confirm.
  init->set_connection_identity(bytesToString(ownNonceId_));
  PacketBasedTcpConnection::send(
      OutgoingMessage(peerId_, trellisproto::MSG_PEER_TO_PEER_INIT_HANDSHAKE, std::move(init)));
}

// Sends the peer's own two values back to it; the peer compares them with what it put in its Init.
void PeerToPeerConnection::sendHandshakeConfirm(const std::string& identity,
                                                const std::string& connectionIdentity) {
  auto confirm = std::make_unique<trellisproto::proto::PeerToPeerConfirmHandshake>();
  confirm->set_protocol_version(kProtocolVersion);
  confirm->set_identity(identity);
  confirm->set_connection_identity(connectionIdentity);
  PacketBasedTcpConnection::send(OutgoingMessage(
      peerId_, trellisproto::MSG_PEER_TO_PEER_CONFIRM_HANDSHAKE, std::move(confirm)));
}

// Shared checks of Init and Confirm: length, type, parse, version, then both identities. The
// length comes first because the type is read from the first bytes. Use the output arguments only
// after true; a failure may leave them unset or half filled.
template <class Handshake>
bool PeerToPeerConnection::readHandshake(const PlaintextBuffer& plaintext, MessageType type,
                                         const char* wrongTypeLine, Handshake& message,
                                         ClientId& identity,
                                         std::array<uint8_t, 16>& connectionIdentity) {
  if (plaintext.length < static_cast<int32_t>(kMessageTypeBytes) ||
      trellisproto::readMessageType(plaintext.payload()) != type) {
    logError(wrongTypeLine);
    return false;
  }
  // A body that does not parse has no line of its own.
  if (!trellisproto::parseFromArray(message, plaintext.payload() + kMessageTypeBytes,
                                    static_cast<size_t>(plaintext.length) - kMessageTypeBytes)) {
    return false;
  }
  if (message.protocol_version() != kProtocolVersion) {
    logVerbose("Encountered client with wrong protocol version");
    return false;
  }
  if (!message.has_identity() || !message.has_connection_identity() ||
      !ClientId::fromByteString(message.identity(), identity) ||
      !stringToBytes(message.connection_identity(), connectionIdentity)) {
    logVerbose("Identity not provided");
    return false;
  }
  return true;
}

bool PeerToPeerConnection::handleHandshakeInit(const PlaintextBuffer& plaintext) {
  trellisproto::proto::PeerToPeerInitHandshake init;
  ClientId identity;
  std::array<uint8_t, 16> connectionIdentity;
  if (!readHandshake(plaintext, trellisproto::MSG_PEER_TO_PEER_INIT_HANDSHAKE,
                     "Invalid handshake id", init, identity, connectionIdentity)) {
    return false;
  }
  // This device's own values coming back mean a reflected handshake, which
  // the peer could answer without knowing anything.
  if (identity == context().ownClientId() || connectionIdentity == ownNonceId_) {
    logError("Expected a different identity");
    return false;
  }
  // An accepted link learns here who is calling. A link that was opened towards a peer, locally or
  // by relay, already has peerId_ and insists on it.
  if (!clientSide_ && !relayed_) {
    peerId_ = identity;
  } else if (identity != peerId_) {
    logError("Expected a different identity");
    return false;
  }
  // From the next packet on, checkNonce compares against this value, as handlePacket moves the
  // state forward once this method returns true.
  peerNonceId_ = connectionIdentity;
  sendHandshakeConfirm(init.identity(), init.connection_identity());
  // Settles one of the two answers counted in sendHandshakeInit; the Confirm settles the other.
  answerReceived();
  return true;
}

bool PeerToPeerConnection::handleHandshakeConfirm(const PlaintextBuffer& plaintext) {
  trellisproto::proto::PeerToPeerConfirmHandshake confirm;
  ClientId identity;
  std::array<uint8_t, 16> connectionIdentity;
  if (!readHandshake(plaintext, trellisproto::MSG_PEER_TO_PEER_CONFIRM_HANDSHAKE,
                     "Invalid handshake confirm id", confirm, identity, connectionIdentity)) {
    return false;
  }
  if (identity != context().ownClientId()) {
    logError("Invalid handshake identity");
    return false;
  }
  // The nonce id is new for each start, so a Confirm meant for an earlier run of this link does
  // not match.
  if (connectionIdentity != ownNonceId_) {
    logError("Invalid handshake connection identity");
    return false;
  }
  answerReceived();
  return true;
}

// The state changes before the owner is called, so a close() from inside that call is visible
// afterwards as a state other than ESTABLISHED.
void PeerToPeerConnection::completeHandshake() {
  state_ = PeerLinkState::ESTABLISHED;
  setMaxPacketSize(kEstablishedPacketSize);
  owner_.onHandshakeCompleted(*this);
  if (state_ != PeerLinkState::ESTABLISHED) return;  // the owner closed the link
  const ClientDescription description = context().clientDescription();
  auto welcome = std::make_unique<trellisproto::proto::WelcomeMessage>();
  welcome->set_client_info_1(description.info1);
  welcome->set_client_info_2(description.info2);
  welcome->set_client_info_3(description.info3);
  welcome->set_mobile_internet(context().isOnMobileInternet());
  welcome->set_workstation(description.workstation);
  // The welcome must be queued before the held-back messages, because the receiving side refuses
  // other messages until it has the welcome.
  PacketBasedTcpConnection::send(
      OutgoingMessage(peerId_, trellisproto::MSG_WELCOME, std::move(welcome)));
  // Taken out first: should a send close the link, what is left is held
  // back again, still in order.
  std::deque<OutgoingMessage> held = std::move(heldBack_);
  heldBack_.clear();
  heldBackBytes_ = 0;
  // Goes through this class's send(), so a held file order is turned into a stream by sendFile
  // and, after a close, the rest lands in heldBack_ again.
  for (OutgoingMessage& message : held) send(std::move(message));
  // Reported once more after the loop, when the bytes have moved from the held-back count into the
  // queue.
  onQueuedBytesChanged();
}

// False makes the caller tear the link down. The handshake is strictly Init, then Confirm: a
// Confirm arriving first fails the type check in readHandshake.
bool PeerToPeerConnection::handlePacket(uint64_t, PlaintextBuffer& plaintext) {
  switch (state_) {
    case PeerLinkState::AWAITING_HANDSHAKE_INIT:
      if (!handleHandshakeInit(plaintext)) {
        logError("Handling handshake packet failed");
        return false;
      }
      state_ = PeerLinkState::AWAITING_HANDSHAKE_CONFIRM;
      return true;
    case PeerLinkState::AWAITING_HANDSHAKE_CONFIRM:
      if (!handleHandshakeConfirm(plaintext)) {
        logError("Handling handshake confirmation packet failed");
        return false;
      }
      // May end with the link closed by the owner; the packet itself was still good, hence true.
      completeHandshake();
      return true;
    case PeerLinkState::ESTABLISHED:
      if (plaintext.length < static_cast<int32_t>(kMessageTypeBytes)) {
        // No type of its own: what the buffer held before is no type either.
        ::logError("Unknown message encountered");
        return false;
      }
      return incoming_.dispatchMessage(trellisproto::readMessageType(plaintext.payload()),
                                       plaintext);
    default:
      // Before its handshake can start (a relayed link still sending its
      // opening packets) a link expects nothing from the other side.
      logError("Received packet before the handshake");
      return false;
  }
}

bool PeerToPeerConnection::send(OutgoingMessage&& message) {
  if (state_ != PeerLinkState::ESTABLISHED) {
    // Counted before the move, while the message is still whole.
    heldBackBytes_ += queuedRecordBytes(message);
    heldBack_.push_back(std::move(message));
    onQueuedBytesChanged();
    // True here means accepted, not sent. The message waits for completeHandshake, or is dropped
    // by the destructor.
    return true;
  }
  if (message.type == trellisproto::MSG_FILE_TRANSFER) {
    sendFile(std::move(message));
    return true;
  }
  return PacketBasedTcpConnection::send(std::move(message));
}

// Splits a file order in two: a start message carrying just the file id, then a sender that
// streams the content. The local path is not put on the wire. Throws for another message type or a
// missing body.
void PeerToPeerConnection::sendFile(OutgoingMessage&& message) {
  const auto* order =
      message.type == trellisproto::MSG_FILE_TRANSFER
          ? dynamic_cast<const trellisproto::proto::FileTransferMessage*>(message.message.get())
          : nullptr;
  if (order == nullptr) throw std::invalid_argument("Only for ft messages");
  auto wire = std::make_unique<trellisproto::proto::FileTransferMessage>();
  wire->set_file_id(order->file_id());
  const std::string path = order->path();
  // The start has to be queued ahead of the data, since the receiver opens its temporary file on
  // it.
  PacketBasedTcpConnection::send(
      OutgoingMessage(peerId_, trellisproto::MSG_FILE_TRANSFER, std::move(wire)));
  // The sender lives in this link's queue, so it may read the name later.
  queueSender(std::make_unique<FileMessageSender>([this] { return peerName_; }, path));
}

// Null means the reason is already in the log and the caller adds no line. Asking clears the mark,
// so ask once per refused packet.
const char* PeerToPeerConnection::refusedPacketReason() {
  return incoming_.takeRefusalLogged() ? nullptr : PacketBasedTcpConnection::refusedPacketReason();
}

void PeerToPeerConnection::onWelcomeDeadline() {
  // The timer is not stopped when the welcome arrives, so a deadline that fires on a welcomed link
  // ends here.
  if (welcomeReceived_ || !isActive()) return;
  // Pings, pongs and a handshake that stops short all count as progress
  // for the idle timer; a link kept in its handshake by them would stay,
  // and as a pending local link keep the peer's real link out.
  logError("No welcome within 10 seconds of connecting -> teardown");
  close(false);
}

void PeerToPeerConnection::close(bool) {
  // Read before reset(), so the owner hears only about a link that was active when the close
  // began.
  const bool wasActive = isActive();
  welcomeTimer_->stop();
  reset();
  state_ = PeerLinkState::AWAITING_HANDSHAKE_INIT;
  incoming_.discard();
  // Comes last: the owner finds the state reset and unfinished transfers gone. completeHandshake
  // relies on that state to notice a close.
  if (wasActive) owner_.onConnectionClosed(*this, false);
}

bool PeerToPeerConnection::isDormancyCandidate() const {
  return isQuiet() && idleSeconds() > kDormancyIdleSeconds;
}

// Applies to relayed links; a quiet local link is kept. It has no timer of its own and is tried
// after a pong and after a change of the write state.
void PeerToPeerConnection::closeIfDormant() {
  if (relayed_ && isSocketOpen() && isDormancyCandidate()) close(false);
}

void PeerToPeerConnection::onPongReceived() { closeIfDormant(); }

void PeerToPeerConnection::onWriteStateChanged() { closeIfDormant(); }

// Builds the text for log lines, such as "Local Client-side P2P Connection to NAME (ADDRESS)". A
// relayed link shows no address, since its socket leads to the relay and not to the peer.
std::string PeerToPeerConnection::describe() const {
  std::string text;
  if (relayed_) {
    text = mobile_ ? "Mobile Internet P2P Connection" : "Internet P2P Connection";
    if (!peerName_.empty()) text += " to " + peerName_;
    return text;
  }
  text = clientSide_ ? "Local Client-side P2P Connection" : "Local Server-side P2P Connection";
  const InternetAddress address = remoteAddress();
  if (!peerName_.empty()) {
    text += " to " + peerName_;
    if (!address.isNone()) text += " (" + address.toString() + ")";
  } else if (!address.isNone()) {
    text += " to " + address.toString();
  }
  return text;
}

// Jumps past the handshake: no owner callback, no welcome sent, and held-back messages are not
// released.
void PeerToPeerConnection::enterEstablishedForTesting(const ClientId& peer, bool welcomed) {
  peerId_ = peer;
  state_ = PeerLinkState::ESTABLISHED;
  welcomeReceived_ = welcomed;
  setMaxPacketSize(kEstablishedPacketSize);
}

// Sets up a start without a socket. Unlike the real start paths, it sends no Init.
void PeerToPeerConnection::startForTesting(TestStart kind, const ClientId& peer, bool opening) {
  switch (kind) {
    case TestStart::Responder:
      prepareStart(PeerLinkState::AWAITING_HANDSHAKE_INIT, false, false);
      break;
    case TestStart::Initiator:
      prepareStart(PeerLinkState::AWAITING_HANDSHAKE_INIT, true, false);
      peerId_ = peer;
      break;
    case TestStart::Relayed:
      prepareStart(
          opening ? PeerLinkState::SENDING_RELAY_TICKET : PeerLinkState::AWAITING_HANDSHAKE_INIT,
          false, true);
      peerId_ = peer;
      break;
  }
  activateForTesting();
  welcomeTimer_->arm(kWelcomeDeadlineSeconds);
}

bool PeerToPeerConnection::receivePlaintextForTesting(const uint8_t* data, size_t size) {
  // Must come before the copy, since the buffer below is exactly maxPacketSize() bytes.
  if (size > static_cast<size_t>(maxPacketSize())) {
    logError("Received TCP packet which is too large -> teardown");
    close(false);
    return false;
  }
  PlaintextBuffer plaintext(static_cast<size_t>(maxPacketSize()));
  if (size > 0) std::memcpy(plaintext.payload(), data, size);
  plaintext.length = static_cast<int32_t>(size);
  if (size >= kMessageTypeBytes) {
    const MessageType type = trellisproto::readMessageType(data);
    // Pings and pongs are accepted without reaching handlePacket, which would refuse them during
    // the handshake.
    if (type == trellisproto::MSG_PING || type == trellisproto::MSG_PONG) return true;
  }
  if (handlePacket(PeerProtocolId, plaintext)) return true;
  if (const char* reason = refusedPacketReason()) logError(reason);
  close(false);
  return false;
}

}  // namespace trellisnet
