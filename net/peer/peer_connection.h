// PeerToPeerConnection: the encrypted TCP link between this client and one
// other client of the same account.
//
// Three kinds: a local client-side link (opened to an address learned from a
// LAN announcement), a local server-side link (accepted by the manager's
// listener) and a relayed link (opened to the relay server, which splices it
// with the peer's own relayed link once both presented their ticket). A
// relayed link opens with two packets of its own: the relay ticket in a frame
// that carries it unencrypted, then a SlaveConnectionRequest sealed with the
// control connection's session key. Every later packet, on every kind, is
// sealed with the LAN key under PeerProtocolId.
//
// Each side then sends its PeerToPeerInitHandshake (its client id and the
// nonce id it seals with) and answers the peer's with a Confirm echoing the
// peer's values; a valid Confirm completes the handshake (ESTABLISHED), the
// largest packet grows from 512 to 65000 bytes (kept when the object is
// started again), the WelcomeMessage goes out, and then every message handed
// to send() before that, in order. Received packets after the handshake go to
// the link's IncomingTransfer, which accepts only the peer's welcome (1000)
// until it has arrived, and sees the link only through IncomingTransfer::Link.
//
// Ownership and threads: the owner (the peer connection manager) creates,
// starts, closes and deletes links; it must outlive them, and so must the
// context and the event sink. The owner deletes a link only once it is
// closed and never inside the link's own call chain. Network thread only.
//
// Failures: every refused packet (handshake, nonce, tag, identifier,
// dispatch) tears the link down through the base: an Error line prefixed
// with describe() and ": ", then close(false), which tells the owner when the
// link was active.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "net/peer/incoming_transfer.h"
#include "net/peer/peer_link_events.h"
#include "net/platform/client_id.h"
#include "net/platform/socket.h"
#include "net/transport/outgoing_message.h"
#include "net/transport/packet_frame.h"
#include "net/transport/tcp_connection.h"

namespace trellisnet {

class ControlChannel;
class PeerToPeerConnection;

enum class PeerLinkState : int32_t {
  NEW = 0,  // constructed, never started
  SENDING_RELAY_TICKET = 1,
  SENDING_RELAY_REQUEST = 2,
  AWAITING_HANDSHAKE_INIT = 3,
  AWAITING_HANDSHAKE_CONFIRM = 4,
  ESTABLISHED = 5,
};

// What a link reports to and reads from its owner.
class PeerLinkOwner {
 public:
  virtual ~PeerLinkOwner() = default;

  // The peer's welcome arrived on `link`. The owner records the link as the
  // peer's established link (setting its peer name and flags) or closes it
  // as not needed; `announce` says whether the sync engine is to be told of
  // the new peer. False fails the packet: a welcome the owner did not expect.
  virtual bool onConnectionEstablished(PeerToPeerConnection& link, const std::string& info1,
                                       const std::string& info2, bool workstation,
                                       bool mobileInternet, bool& announce) = 0;
  // `link`, which was active, has closed; `replaced` is false from the link.
  // The owner may start the same object again from inside this call.
  virtual void onConnectionClosed(PeerToPeerConnection& link, bool replaced) = 0;
  // The peer's Confirm completed the handshake on `link`; the link sends
  // its welcome right after this returns (unless the owner closed it).
  virtual void onHandshakeCompleted(PeerToPeerConnection& link) { (void)link; }
  // The relay server's address, port, ticket and session key.
  virtual const ControlChannel& controlChannel() const = 0;
  // A long message from `peer` grew past the parser's limit and tears its
  // link down. True when that is logged as an error: a peer that keeps
  // sending such a message would otherwise add the same error after every
  // reconnect, so an owner that remembers its peers says true once each.
  virtual bool firstTooLargeMessageFrom(const ClientId& peer) {
    (void)peer;
    return true;
  }
};

// Writes `frame` as a sealed frame of the plaintext would look, but with the
// plaintext itself in place of tag and ciphertext: identifier, L = n + 16,
// 24 zero nonce bytes, the n plaintext bytes, 16 zero bytes (n + 52 bytes in
// all). False only when the plaintext does not fit the frame.
bool sealPlain(EncryptedPacket& frame, const PlaintextBuffer& plaintext,
               uint64_t protocolIdentifier);

class PeerToPeerConnection : public PacketBasedTcpConnection {
 public:
  static constexpr int32_t kHandshakePacketSize = 512;
  static constexpr int32_t kEstablishedPacketSize = 65000;
  static constexpr double kConnectTimeoutSeconds = 10.0;
  // A relayed link reopened within this time of its previous connect attempt
  // waits for the rest of it.
  static constexpr double kRelayedCooldownSeconds = 10.0;
  // A quiet link idle for longer than this may be parked (relayed links).
  static constexpr double kDormancyIdleSeconds = 55.0;
  // A link whose peer's welcome has not arrived this long after its TCP
  // connection came up (accepted, or connected after any cooldown) is
  // closed, whatever it receives meanwhile.
  static constexpr double kWelcomeDeadlineSeconds = 10.0;
  static constexpr uint32_t kProtocolVersion = 1;

  PeerToPeerConnection(NetContext& context, PeerLinkOwner& owner, PeerLinkEvents& events);
  // Stops everything and drops an unfinished transfer and the held-back
  // messages; tells nobody (the owner deletes closed links only).
  ~PeerToPeerConnection() override;

  // Starts a local server-side link on an accepted socket.
  virtual void acceptSocket(Socket&& socket, const Endpoint& peer);
  // Starts a local client-side link to a peer found on the LAN.
  virtual void connectLocal(InternetAddress address, int32_t port, const ClientId& peer);
  // Starts, or restarts on the same object, a relayed link to `peer` through
  // the owner's control channel.
  virtual void connectRelayed(const ClientId& peer);
  // Quiet (nothing written, queued, partly read or awaited) and idle for
  // more than kDormancyIdleSeconds.
  virtual bool isDormancyCandidate() const;

  // Before the handshake completes the message is held back (also across a
  // close and restart of this object); a 2001 send order becomes the wire
  // FileTransferMessage followed by the file's stream; anything else is
  // queued as it is. Always true.
  bool send(OutgoingMessage&& message) override;
  // Back to AWAITING_HANDSHAKE_INIT with the socket closed and an unfinished
  // transfer discarded; when the link was active, the owner is told
  // (onConnectionClosed with replaced = false), whatever `quiet` says.
  void close(bool quiet) override;

  PeerLinkState state() const { return state_; }
  const ClientId& peerId() const { return peerId_; }
  const std::string& peerName() const { return peerName_; }
  bool isClientSide() const { return clientSide_; }
  bool isRelayed() const { return relayed_; }
  bool workstation() const { return workstation_; }
  bool mobile() const { return mobile_; }
  bool localMobile() const { return localMobile_; }
  bool reactivating() const { return reactivating_; }
  // The TCP connection is up: its connect completed, or it was accepted and
  // became writable. Virtual for tests whose links have no socket.
  virtual bool isTcpConnected() const { return isEstablished(); }
  // The peer's welcome arrived since the last start.
  bool welcomeReceived() const { return welcomeReceived_; }
  // When the owner took the link as its peer's established link.
  double establishedSince() const { return establishedSince_; }
  size_t heldBackCount() const { return heldBack_.size(); }
  // What the link's log lines start with, e.g. "Internet P2P Connection to
  // Laptop".
  std::string description() const { return describe(); }

  // Written by the owner.
  void setPeerName(std::string name) { peerName_ = std::move(name); }
  void setWorkstation(bool value) { workstation_ = value; }
  void setMobile(bool value) { mobile_ = value; }
  void setLocalMobile(bool value) { localMobile_ = value; }
  void setReactivating(bool value) { reactivating_ = value; }
  void setEstablishedSince(double time) { establishedSince_ = time; }

  // Test seam for unit tests and fuzz targets. Without any socket, puts the
  // link where a completed handshake with `peer` leaves it: ESTABLISHED,
  // largest packet 65000, nothing sent. With `welcomed` the peer's welcome
  // counts as received too, so sync messages, files and long messages are
  // accepted at once; without it the next packet must be the welcome, which
  // goes to the owner as usual.
  void enterEstablishedForTesting(const ClientId& peer, bool welcomed);
  // Test seam: handles one opened plaintext (type word and body) as if it
  // had arrived on the socket. Pings and pongs are ignored, a plaintext above
  // the largest packet is refused as too large. False when the packet was
  // refused: the link then logged and closed itself as on a real teardown.
  bool receivePlaintextForTesting(const uint8_t* data, size_t size);
  // Test seam for fuzz targets. Without any socket, starts the link where
  // its TCP connection has just come up, before the handshake: a responder
  // (accepted), an initiator to `peer` (connected after an announcement)
  // or a relayed link to `peer` past its opening packets; `opening` keeps
  // a relayed link before its opening instead. The welcome deadline runs.
  enum class TestStart { Responder, Initiator, Relayed };
  void startForTesting(TestStart kind, const ClientId& peer, bool opening = false);
  // The nonce id this link seals with and sends in its Init.
  const std::array<uint8_t, 16>& ownNonceIdForTesting() const { return ownNonceId_; }
  IncomingTransfer& incomingForTesting() { return incoming_; }

 protected:
  // Shared by every start (and by test links that start without a socket):
  // fresh nonce id, zero peer nonce id, counters 1 and 0, the state and kind.
  void prepareStart(PeerLinkState state, bool clientSide, bool relayed);
  void setPeerId(const ClientId& peer) { peerId_ = peer; }

  uint64_t protocolIdentifier() const override { return PeerProtocolId; }
  void encryptPacket(EncryptedPacket& frame, PlaintextBuffer& plaintext) override;
  bool decryptPacket(uint64_t protocolIdentifier, EncryptedPacket& frame,
                     PlaintextBuffer& plaintext) override;
  bool checkProtocolIdentifier(uint64_t protocolIdentifier) override;
  bool checkNonce(uint64_t protocolIdentifier, const Nonce& nonce) override;
  bool handlePacket(uint64_t protocolIdentifier, PlaintextBuffer& plaintext) override;
  void onEstablished() override;
  std::string describe() const override;
  void onPongReceived() override;
  void onWriteStateChanged() override;
  // None after a refusal the incoming transfer logged itself.
  const char* refusedPacketReason() override;
  // Only once established: from then on every packet is sealed alike, and
  // the sealing that changes the state (the relayed opening) lies before.
  bool sealsAhead() const override { return state_ == PeerLinkState::ESTABLISHED; }
  // The LAN key, the next counter under the own nonce id, PeerProtocolId.
  SealParameters nextSealParameters() override;
  // Once established, the LAN key every frame is opened with.
  std::optional<Key> openAheadKey() override;
  int64_t heldBackBytes() const override { return heldBackBytes_; }
  // Tells the events what the link holds for its peer now (queuedBytes), as
  // a change against what it told them last.
  void onQueuedBytesChanged() override;

 private:
  // The link as its incoming transfer sees it.
  class TransferView final : public IncomingTransfer::Link {
   public:
    explicit TransferView(PeerToPeerConnection& link) : link_(link) {}
    const ClientId& peerId() const override { return link_.peerId_; }
    const std::string& peerName() const override { return link_.peerName_; }
    PeerFlags peerFlags() const override;
    NetContext& context() override { return link_.context(); }
    PeerLinkEvents& events() override { return link_.events_; }
    bool welcomeReceived() const override { return link_.welcomeReceived_; }
    bool acceptWelcome(const std::string& info1, const std::string& info2, bool workstation,
                       bool mobileInternet, bool& announce) override;
    void logTooLargeMessage(const std::string& line) override;

   private:
    PeerToPeerConnection& link_;
  };

  void sendHandshakeInit();
  void sendHandshakeConfirm(const std::string& identity, const std::string& connectionIdentity);
  // The type, the body, the version and both 16-byte identities of a
  // handshake message; false (logged) when one of them is wrong.
  template <class Handshake>
  bool readHandshake(const PlaintextBuffer& plaintext, trellisproto::MessageType type,
                     const char* wrongTypeLine, Handshake& message, ClientId& identity,
                     std::array<uint8_t, 16>& connectionIdentity);
  bool handleHandshakeInit(const PlaintextBuffer& plaintext);
  bool handleHandshakeConfirm(const PlaintextBuffer& plaintext);
  void completeHandshake();
  void sendFile(OutgoingMessage&& message);
  void closeIfDormant();
  void onWelcomeDeadline();

  PeerLinkOwner& owner_;
  PeerLinkEvents& events_;
  PeerLinkState state_ = PeerLinkState::NEW;
  ClientId peerId_;
  std::array<uint8_t, 16> ownNonceId_;
  std::array<uint8_t, 16> peerNonceId_{};
  uint64_t sendCounter_ = 1;
  uint64_t receiveCounter_ = 0;
  TransferView transferView_{*this};
  IncomingTransfer incoming_{transferView_};
  std::string peerName_;
  bool workstation_ = false;
  bool mobile_ = false;
  bool localMobile_ = false;
  bool clientSide_ = false;
  bool relayed_ = false;
  bool reactivating_ = false;
  bool welcomeReceived_ = false;
  double establishedSince_ = -1.0;
  std::deque<OutgoingMessage> heldBack_;
  int64_t heldBackBytes_ = 0;
  std::unique_ptr<Timer> welcomeTimer_;
  // What the events were last told this link holds, and for which peer.
  ClientId reportedPeer_;
  int64_t reportedBytes_ = 0;
};

}  // namespace trellisnet
