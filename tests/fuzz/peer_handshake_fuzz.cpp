// A peer link before its handshake, as responder (accepted), initiator
// (connected after an announcement) or relayed (past its opening packets,
// or still sending them), through the link's test seam: no socket.
//
// Input: a setup byte (kind % 4: responder, initiator, relayed, relayed
// still opening), then operations, each starting with a byte:
//   0  an Init: a version byte (0: 1, 1: 2, 2: none), an identity byte (0:
//      the expected peer, 1: this device's own id, 2: another 16 bytes, 3: 15
//      bytes, 4: none) and a connection identity byte (0: 16 fresh bytes, 1:
//      the link's own nonce id, 2: 17 bytes, 3: none)
//   1  a Confirm: a version byte as above, an identity byte (0: this
//      device's id, 1: the peer's, 2: another, 3: 15 bytes, 4: none) and a
//      connection identity byte (0: the link's own nonce id, 1: another, 2:
//      15 bytes, 3: none)
//   2  raw bytes: a type (4 bytes) and a length byte, then the body
//   3  a ping; 4 a pong
//   5  the clock advances by the next byte / 16 seconds
//   6  the peer's welcome
//   7  the link starts again (after a close, or in place of the current run)
// A responder takes the identity of the first valid Init as its peer.
//
// Checked, against a model of the handshake:
//  - each Init, Confirm and raw packet is accepted exactly when the model
//    says: before the handshake only a valid Init (right version, 16-byte
//    identities, not this device's own id or nonce id, the expected peer
//    for an initiator or relayed link), then only a Confirm echoing this
//    device's id and the link's nonce id; a relayed link still opening
//    takes nothing; a refused packet leaves the link closed;
//  - the link is established exactly after a valid Init and an echoing
//    Confirm, and nothing is posted before the peer's welcome;
//  - no link is open 10 s after its start without the peer's welcome, and
//    none is closed by the clock before.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "net/peer/peer_connection.h"
#include "net/peer/peer_link_events.h"
#include "net/platform/dns_cache.h"
#include "net/platform/event_loop.h"
#include "net/relay/control_channel.h"
#include "net/transport/net_context.h"
#include "support/manual_timers.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/messages.h"

using namespace trellis::foundation;

namespace {

namespace proto = trellisproto::proto;
using trellisnet::ClientId;
using trellisnet::PeerLinkState;
using trellisnet::PeerToPeerConnection;
using Start = PeerToPeerConnection::TestStart;

constexpr int kMaxOperations = 48;
constexpr double kDeadline = PeerToPeerConnection::kWelcomeDeadlineSeconds;

ClientId fixedId(uint8_t first) {
  ClientId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}
const ClientId& ownId() {
  static const ClientId id = fixedId(0x10);
  return id;
}
const ClientId& expectedPeer() {
  static const ClientId id = fixedId(0x60);
  return id;
}

struct Process {
  Process() : resolver(loop) {}
  trellisnet::NetEventLoop loop;  // never run
  trellisnet::DnsResolutionCache resolver;
};
Process& process() {
  static Process* const instance = new Process();  // never destroyed
  return *instance;
}

class FuzzContext : public trellisnet::NetContext {
 public:
  trellisnet::NetEventLoop& eventLoop() override { return process().loop; }
  trellisnet::TimerSource& timers() override { return timers_; }
  trellisnet::DnsResolutionCache& resolver() override { return process().resolver; }
  ClientId ownClientId() const override { return ownId(); }
  ::Key lanKey() const override {
    ::Key key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x30 + i);
    return key;
  }
  ::Key accountKey() const override { return ::Key{}; }
  std::string email() const override { return std::string(); }
  trellisnet::ClientDescription clientDescription() const override {
    return {"Desk", "Linux box", "v3", false};
  }
  std::string incomingDirectory() const override { return "/nonexistent/incoming/"; }
  bool isOnMobileInternet() override { return false; }
  std::optional<int64_t> takeExpectedFile(const ClientId&, const std::string&) override {
    return std::nullopt;
  }
  void forgetExpectedFiles(const ClientId&) override {}

  ManualTimerSource& manual() { return timers_; }

 private:
  ManualTimerSource timers_;
};

class NoControlChannel : public trellisnet::ControlChannel {
 public:
  bool relayReady() const override { return false; }
  trellisnet::InternetAddress relayAddress() const override {
    return trellisnet::InternetAddress::none();
  }
  int32_t relayPort() const override { return 0; }
  trellisnet::RelayTicket relayTicket() const override { return {}; }
  ::Key sessionKey() const override { return {}; }
  void pingIfIdle() override {}
  void send(trellisnet::OutgoingMessage&&) override {}
  void stop() override {}
  void connectWithRelayInfo(proto::RelayServerInfo) override {}
  void setReconnectWanted() override {}
  bool awaitsRelayInfo() const override { return false; }
};

class FuzzOwner : public trellisnet::PeerLinkOwner {
 public:
  bool onConnectionEstablished(PeerToPeerConnection& link, const std::string& info1,
                               const std::string&, bool, bool, bool& announce) override {
    fuzzCheck(link.state() == PeerLinkState::ESTABLISHED, "a welcome before the handshake");
    link.setPeerName(info1);
    announce = true;
    ++welcomes;
    return true;
  }
  void onConnectionClosed(PeerToPeerConnection&, bool) override { ++closes; }
  void onHandshakeCompleted(PeerToPeerConnection& link) override {
    fuzzCheck(link.state() == PeerLinkState::ESTABLISHED, "completed but not established");
    ++handshakes;
  }
  const trellisnet::ControlChannel& controlChannel() const override { return control_; }

  int welcomes = 0;
  int closes = 0;
  int handshakes = 0;

 private:
  NoControlChannel control_;
};

class FuzzEvents : public trellisnet::PeerLinkEvents {
 public:
  void postToSync(trellisnet::OutgoingMessage&& record) override {
    types.push_back(record.type);
    trellisnet::OutgoingMessage taken = std::move(record);
  }
  void notifyNewConnection(const PeerToPeerConnection&, const std::string&, const std::string&,
                           bool) override {}
  void notifyConnectionClosed(const PeerToPeerConnection&) override {}
  std::vector<int32_t> types;
};

enum class Phase { Opening, Init, Confirm, Established, Welcomed, Closed };

std::string typed(uint32_t type, const std::string& body) {
  std::string plaintext(4, '\0');
  trellisproto::writeMessageType(plaintext.data(), static_cast<trellisproto::MessageType>(type));
  return plaintext + body;
}

std::string encode(const google::protobuf::MessageLite& message) {
  std::string body;
  trellisproto::serializeToString(message, &body);
  return body;
}

std::string idBytes(const ClientId& id) { return id.toByteString(); }

class Session {
 public:
  explicit Session(uint8_t setup) : kind_(setup % 4) {
    link_ = std::make_unique<PeerToPeerConnection>(context_, owner_, events_);
    start();
  }
  ~Session() { link_.reset(); }

  void start() {
    if (link_->isActive()) link_->close(false);
    const Start kind = kind_ == 0   ? Start::Responder
                       : kind_ == 1 ? Start::Initiator
                                    : Start::Relayed;
    link_->startForTesting(kind, expectedPeer(), kind_ == 3);
    phase_ = kind_ == 3 ? Phase::Opening : Phase::Init;
    startedAt_ = context_.manual().now();
    postsBefore_ = events_.types.size();
    check();
  }

  std::string initBody(FuzzInput& input) {
    proto::PeerToPeerInitHandshake init;
    setVersion(init, input.byte());
    const std::string nonce = ownNonceId();
    setIdentities(init, input, idBytes(expectedPeer()), idBytes(ownId()),
                  {std::string(16, '\x5A'), nonce, std::string(17, '\x5A')});
    return typed(1, encode(init));
  }

  std::string confirmBody(FuzzInput& input) {
    proto::PeerToPeerConfirmHandshake confirm;
    setVersion(confirm, input.byte());
    const std::string nonce = ownNonceId();
    setIdentities(confirm, input, idBytes(ownId()), idBytes(expectedPeer()),
                  {nonce, std::string(16, '\x33'), std::string(15, '\x33')});
    return typed(2, encode(confirm));
  }

  std::string ownNonceId() const {
    const auto& nonce = link_->ownNonceIdForTesting();
    return std::string(nonce.begin(), nonce.end());
  }

  // The identities of a handshake body, each picked by one input byte: the
  // identity the link expects to see, the other side's, a stranger's, the
  // right one a byte short, or none; then one of three connection
  // identities, or none.
  template <typename Handshake>
  static void setIdentities(Handshake& message, FuzzInput& input, const std::string& right,
                            const std::string& other, const std::string (&connections)[3]) {
    switch (input.byte() % 5) {
      case 0:
        message.set_identity(right);
        break;
      case 1:
        message.set_identity(other);
        break;
      case 2:
        message.set_identity(idBytes(fixedId(0xA0)));
        break;
      case 3:
        message.set_identity(right.substr(1));
        break;
      default:
        break;
    }
    const uint8_t connection = input.byte() % 4;
    if (connection < 3) message.set_connection_identity(connections[connection]);
  }

  void packet(const std::string& plaintext) {
    if (phase_ == Phase::Closed || phase_ == Phase::Welcomed) return;  // nothing to model
    const bool pingOrPong = plaintext.size() >= 4 && (typeOf(plaintext) == trellisproto::MSG_PING ||
                                                      typeOf(plaintext) == trellisproto::MSG_PONG);
    const bool expected = pingOrPong || expect(plaintext);
    const bool accepted = link_->receivePlaintextForTesting(
        reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size());
    if (pingOrPong) {
      // Answered by the connection itself: no progress of the handshake.
      fuzzCheck(accepted, "a ping or pong refused");
      check();
      return;
    }
    if (phase_ == Phase::Established && !isWelcome(plaintext)) {
      // Past the handshake the dispatch decides (its own target covers it;
      // a long message may carry the welcome); a refusal closes the link.
      if (!accepted) phase_ = Phase::Closed;
      if (accepted && events_.types.size() > postsBefore_) phase_ = Phase::Welcomed;
      check();
      return;
    }
    fuzzCheck(accepted == expected, "a handshake packet taken or refused against the model");
    if (!accepted) {
      phase_ = Phase::Closed;
    } else if (phase_ == Phase::Init) {
      phase_ = Phase::Confirm;
    } else if (phase_ == Phase::Confirm) {
      phase_ = Phase::Established;
    } else if (phase_ == Phase::Established) {
      phase_ = Phase::Welcomed;
    }
    check();
  }

  void advance(double seconds) {
    context_.manual().advance(seconds);
    const double elapsed = context_.manual().now() - startedAt_;
    if (phase_ != Phase::Closed && phase_ != Phase::Welcomed && elapsed >= kDeadline) {
      fuzzCheck(!link_->isActive(), "a link open past its deadline without the welcome");
      phase_ = Phase::Closed;
    }
    check();
  }

 private:
  template <class Handshake>
  static void setVersion(Handshake& message, uint8_t selector) {
    if (selector % 3 == 0) message.set_protocol_version(1);
    if (selector % 3 == 1) message.set_protocol_version(2);
  }

  static trellisproto::MessageType typeOf(const std::string& plaintext) {
    return trellisproto::readMessageType(reinterpret_cast<const uint8_t*>(plaintext.data()));
  }
  static bool isWelcome(const std::string& plaintext) {
    return plaintext.size() >= 4 && typeOf(plaintext) == trellisproto::MSG_WELCOME;
  }

  template <class Handshake>
  static bool parses(const std::string& plaintext, uint32_t type, Handshake& message) {
    if (plaintext.size() < 4) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(plaintext.data());
    if (trellisproto::readMessageType(bytes) != static_cast<trellisproto::MessageType>(type)) {
      return false;
    }
    if (!trellisproto::parseFromArray(message, bytes + 4, plaintext.size() - 4)) return false;
    return message.protocol_version() == PeerToPeerConnection::kProtocolVersion &&
           message.has_identity() && message.has_connection_identity() &&
           message.identity().size() == 16 && message.connection_identity().size() == 16;
  }

  bool expect(const std::string& plaintext) const {
    const auto& nonce = link_->ownNonceIdForTesting();
    const std::string ownNonce(nonce.begin(), nonce.end());
    switch (phase_) {
      case Phase::Init: {
        proto::PeerToPeerInitHandshake init;
        if (!parses(plaintext, 1, init)) return false;
        if (init.identity() == idBytes(ownId()) || init.connection_identity() == ownNonce) {
          return false;
        }
        return kind_ == 0 || init.identity() == idBytes(expectedPeer());
      }
      case Phase::Confirm: {
        proto::PeerToPeerConfirmHandshake confirm;
        return parses(plaintext, 2, confirm) && confirm.identity() == idBytes(ownId()) &&
               confirm.connection_identity() == ownNonce;
      }
      case Phase::Established: {
        proto::WelcomeMessage welcome;
        return trellisproto::parseFromArray(
            welcome, reinterpret_cast<const uint8_t*>(plaintext.data()) + 4, plaintext.size() - 4);
      }
      default:
        return false;  // a relayed link still opening takes nothing
    }
  }

  void check() {
    const PeerLinkState state = link_->state();
    const bool established = state == PeerLinkState::ESTABLISHED;
    if (phase_ == Phase::Closed) {
      fuzzCheck(!link_->isActive(), "a refused or expired link still open");
    } else {
      fuzzCheck(link_->isActive(), "a link closed against the model");
      fuzzCheck(established == (phase_ == Phase::Established || phase_ == Phase::Welcomed),
                "established against the model");
      fuzzCheck((state == PeerLinkState::AWAITING_HANDSHAKE_CONFIRM) == (phase_ == Phase::Confirm),
                "waiting for the Confirm against the model");
    }
    // Nothing reaches the sync engine before the peer's welcome, and then
    // the welcome first.
    const size_t posts = events_.types.size() - postsBefore_;
    if (phase_ != Phase::Welcomed && phase_ != Phase::Closed) {
      fuzzCheck(posts == 0, "a record posted before the welcome");
    }
    if (posts > 0) {
      fuzzCheck(events_.types[postsBefore_] == trellisproto::MSG_WELCOME,
                "the first record posted is not the welcome");
    }
  }

  const uint8_t kind_;
  FuzzContext context_;
  FuzzOwner owner_;
  FuzzEvents events_;
  std::unique_ptr<PeerToPeerConnection> link_;
  Phase phase_ = Phase::Init;
  double startedAt_ = 0;
  size_t postsBefore_ = 0;
};

std::string welcomePacket() {
  proto::WelcomeMessage welcome;
  welcome.set_client_info_1("Phone");
  welcome.set_client_info_2("Linux");
  welcome.set_client_info_3("v3");
  welcome.set_mobile_internet(false);
  welcome.set_workstation(false);
  return typed(trellisproto::MSG_WELCOME, encode(welcome));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  Session session(input.byte());
  for (int i = 0; i < kMaxOperations && !input.atEnd(); ++i) {
    switch (input.byte() % 8) {
      case 0:
        session.packet(session.initBody(input));
        break;
      case 1:
        session.packet(session.confirmBody(input));
        break;
      case 2: {
        const uint32_t type = input.u32();
        session.packet(typed(type, input.bytes(input.byte())));
        break;
      }
      case 3:
        session.packet(typed(trellisproto::MSG_PING, ""));
        break;
      case 4:
        session.packet(typed(trellisproto::MSG_PONG, ""));
        break;
      case 5:
        session.advance(input.byte() / 16.0);
        break;
      case 6:
        session.packet(welcomePacket());
        break;
      case 7:
        session.start();
        break;
    }
  }
  return 0;
}

// Seeds: each kind through a good handshake and its welcome, one stalled by
// pings past the deadline, one with a bad Init and one with a bad Confirm.
void writeFuzzSeeds(FuzzSeedSink& seeds) {
  const std::string goodInit = {0, 0, 0, 0};     // version 1, expected peer, fresh nonce
  const std::string goodConfirm = {1, 0, 0, 0};  // version 1, own id, own nonce id
  const std::string welcome = {6};
  const char* const kinds[] = {"responder", "initiator", "relayed", "opening"};
  for (uint8_t kind = 0; kind < 4; ++kind) {
    const std::string setup(1, static_cast<char>(kind));
    seeds.add(std::string(kinds[kind]) + "-handshake", setup + goodInit + goodConfirm + welcome);
    std::string pings = setup;
    for (int i = 0; i < 6; ++i) pings += std::string{3, 5, 32};  // a ping, 2 s
    seeds.add(std::string(kinds[kind]) + "-pings", pings);
    seeds.add(std::string(kinds[kind]) + "-own-id", setup + std::string{0, 0, 1, 0});
    seeds.add(std::string(kinds[kind]) + "-bad-confirm",
              setup + goodInit + std::string{1, 0, 1, 1} + std::string{7} + goodInit);
    seeds.add(std::string(kinds[kind]) + "-late-welcome",
              setup + goodInit + goodConfirm + std::string{5, static_cast<char>(159), 6});
  }
}
