// Test harness for peer links and the peer connection manager: a context with
// settable identity, key and description; recorders for the event sink, the
// control channel and a link's owner; a link that starts without a socket;
// and a scripted far side speaking the peer protocol through the independent
// test codec.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/connection_harness.h"
#include "net/peer/peer_connection.h"
#include "net/peer/peer_connection_manager.h"
#include "net/peer/peer_link_events.h"
#include "net/relay/control_channel.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/messages.h"

namespace testnet {

namespace proto = trellisproto::proto;

class PeerTestContext : public FakeNetContext {
 public:
  using FakeNetContext::FakeNetContext;

  trellisnet::ClientId ownClientId() const override { return ownId; }
  ::Key lanKey() const override { return key; }
  trellisnet::ClientDescription clientDescription() const override { return description; }
  bool isOnMobileInternet() override {
    ++mobileQuestions;
    return onMobileInternet;
  }

  trellisnet::ClientId ownId = trellisnet::ClientId::random();
  ::Key key = testLanKey();
  trellisnet::ClientDescription description{"Desk", "Linux box", "v3", false};
  bool onMobileInternet = false;
  int mobileQuestions = 0;
};

// Everything the links and the manager report, in order.
class RecordingEvents : public trellisnet::PeerLinkEvents {
 public:
  struct Event {
    std::string kind;  // "post", "new", "closed"
    trellisnet::ClientId peer;
    int32_t type = -1;
  };

  void postToSync(trellisnet::OutgoingMessage&& record) override {
    events.push_back({"post", record.peer, record.type});
    posted.push_back(std::move(record));
  }
  void notifyNewConnection(const trellisnet::PeerToPeerConnection& link, const std::string& info1,
                           const std::string& info2, bool workstation) override {
    events.push_back({"new", link.peerId(), -1});
    newInfo.push_back(info1 + "|" + info2 + (workstation ? "|ws" : ""));
  }
  void notifyConnectionClosed(const trellisnet::PeerToPeerConnection& link) override {
    events.push_back({"closed", link.peerId(), -1});
  }
  // Summed per peer, as the network service keeps them.
  void onQueuedBytesChanged(const trellisnet::ClientId& peer, int64_t delta) override {
    std::lock_guard<std::mutex> lock(queuedMutex_);
    queued_[peer] += delta;
  }
  int64_t queuedFor(const trellisnet::ClientId& peer) {
    std::lock_guard<std::mutex> lock(queuedMutex_);
    const auto it = queued_.find(peer);
    return it == queued_.end() ? 0 : it->second;
  }
  // Every peer's figure is back at 0.
  bool queuesEmpty() {
    std::lock_guard<std::mutex> lock(queuedMutex_);
    return std::all_of(queued_.begin(), queued_.end(), [](const auto& e) { return e.second == 0; });
  }

  size_t count(const std::string& kind, int32_t type = -1) const {
    size_t n = 0;
    for (const Event& e : events) {
      if (e.kind == kind && (type == -1 || e.type == type)) ++n;
    }
    return n;
  }
  size_t count(const std::string& kind, int32_t type, const trellisnet::ClientId& peer) const {
    size_t n = 0;
    for (const Event& e : events) {
      if (e.kind == kind && (type == -1 || e.type == type) && e.peer == peer) ++n;
    }
    return n;
  }
  // "post:1000", "new", "closed": the kinds in order, for order checks.
  std::vector<std::string> sequence() const {
    std::vector<std::string> result;
    for (const Event& e : events) {
      result.push_back(e.kind == "post" ? "post:" + std::to_string(e.type) : e.kind);
    }
    return result;
  }
  template <class Message>
  const Message& postedAs(size_t index) const {
    return dynamic_cast<const Message&>(*posted.at(index).message);
  }
  void clear() {
    events.clear();
    posted.clear();
    newInfo.clear();
  }

  std::vector<Event> events;
  std::vector<trellisnet::OutgoingMessage> posted;
  std::vector<std::string> newInfo;

 private:
  std::mutex queuedMutex_;
  std::unordered_map<trellisnet::ClientId, int64_t, trellisnet::ClientIdHash> queued_;
};

class FakeControl : public trellisnet::ControlChannel {
 public:
  bool relayReady() const override { return ready; }
  trellisnet::InternetAddress relayAddress() const override { return address; }
  int32_t relayPort() const override { return port; }
  trellisnet::RelayTicket relayTicket() const override { return ticket; }
  ::Key sessionKey() const override { return key; }
  void pingIfIdle() override { ++pings; }
  void send(trellisnet::OutgoingMessage&& message) override { sentTypes.push_back(message.type); }
  void connectWithRelayInfo(trellisproto::proto::RelayServerInfo) override { ++connects; }
  void setReconnectWanted() override { reconnectWanted = true; }
  bool awaitsRelayInfo() const override { return reconnectWanted && !active; }
  // Like the control connection: a stop of an active one runs closeAll.
  void stop() override {
    ++stops;
    if (active && manager != nullptr) {
      active = false;
      manager->closeAll();
    }
  }

  bool ready = true;
  bool active = false;
  trellisnet::InternetAddress address = trellisnet::InternetAddress::loopback();
  int32_t port = 0;
  trellisnet::RelayTicket ticket{};
  ::Key key{};
  int pings = 0;
  int stops = 0;
  int connects = 0;
  bool reconnectWanted = false;
  std::vector<int32_t> sentTypes;
  trellisnet::PeerConnectionManager* manager = nullptr;
};

// An owner for a link on its own: records welcomes and closes, announces
// every welcome.
class RecordingLinkOwner : public trellisnet::PeerLinkOwner {
 public:
  bool onConnectionEstablished(trellisnet::PeerToPeerConnection& link, const std::string& info1,
                               const std::string&, bool workstation, bool mobileInternet,
                               bool& announce) override {
    ++welcomes;
    link.setPeerName(info1);
    link.setWorkstation(workstation);
    link.setMobile(link.isRelayed() && mobileInternet);
    link.setLocalMobile(!link.isRelayed() && mobileInternet);
    announce = announceWelcomes;
    return true;
  }
  void onConnectionClosed(trellisnet::PeerToPeerConnection&, bool replaced) override {
    ++closes;
    if (replaced) ++replacedCloses;
  }
  const trellisnet::ControlChannel& controlChannel() const override { return control; }

  FakeControl control;
  bool announceWelcomes = true;
  int welcomes = 0;
  int closes = 0;
  int replacedCloses = 0;
};

// A link that starts without a socket: every start only sets the state,
// kind and peer and makes the link active, so closing it reaches the owner.
class FakeLink : public trellisnet::PeerToPeerConnection {
 public:
  using PeerToPeerConnection::PeerToPeerConnection;
  using State = trellisnet::PeerLinkState;

  void acceptSocket(trellisnet::Socket&&, const trellisnet::Endpoint& peer) override {
    prepareStart(State::AWAITING_HANDSHAKE_INIT, false, false);
    activateForTesting(peer.address);
    ++accepts;
  }
  // The peer's valid Init arrived: the link waits for its Confirm.
  void initArrived(const trellisnet::ClientId& peer) {
    prepareStart(State::AWAITING_HANDSHAKE_CONFIRM, isClientSide(), isRelayed());
    setPeerId(peer);
  }
  void connectLocal(trellisnet::InternetAddress address, int32_t,
                    const trellisnet::ClientId& peer) override {
    prepareStart(State::AWAITING_HANDSHAKE_INIT, true, false);
    setPeerId(peer);
    activateForTesting(address);
    ++localConnects;
  }
  void connectRelayed(const trellisnet::ClientId& peer) override {
    prepareStart(State::SENDING_RELAY_TICKET, false, true);
    setPeerId(peer);
    activateForTesting();
    ++relayedConnects;
  }
  bool isDormancyCandidate() const override { return dormancyCandidate; }
  bool isTcpConnected() const override {
    return tcpConnected || PeerToPeerConnection::isTcpConnected();
  }
  bool send(trellisnet::OutgoingMessage&& message) override {
    sentTypes.push_back(message.type);
    return PeerToPeerConnection::send(std::move(message));
  }

  bool dormancyCandidate = false;
  bool tcpConnected = false;  // stands for a socket whose connect completed
  int accepts = 0;
  int localConnects = 0;
  int relayedConnects = 0;
  std::vector<int32_t> sentTypes;
};

inline Bytes messagePayload(uint32_t type, const google::protobuf::MessageLite& message) {
  std::string body;
  trellisproto::serializeToString(message, &body);
  // Assembled as a string: GCC 12 at -O3 misreads the vector forms of this
  // (a write past a region it takes for empty).
  std::string payload(4, '\0');
  putBigEndian(reinterpret_cast<uint8_t*>(payload.data()), type, 4);
  payload += body;
  return Bytes(payload.begin(), payload.end());
}

inline Bytes welcomePayload(const std::string& info1, const std::string& info2 = "Linux",
                            bool workstation = false, bool mobileInternet = false) {
  proto::WelcomeMessage welcome;
  welcome.set_client_info_1(info1);
  welcome.set_client_info_2(info2);
  welcome.set_client_info_3("v3");
  welcome.set_mobile_internet(mobileInternet);
  welcome.set_workstation(workstation);
  return messagePayload(1000, welcome);
}

inline bool feed(trellisnet::PeerToPeerConnection& link, const Bytes& payload) {
  return link.receivePlaintextForTesting(payload.data(), payload.size());
}

// Completes the handshake without a socket and hands the link the peer's
// welcome.
inline bool welcome(trellisnet::PeerToPeerConnection& link, const trellisnet::ClientId& peer,
                    const std::string& info1 = "Peer", bool mobileInternet = false) {
  link.enterEstablishedForTesting(peer, false);
  return feed(link, welcomePayload(info1, "Linux", false, mobileInternet));
}

inline std::array<uint8_t, 16> toArray16(const std::string& bytes) {
  std::array<uint8_t, 16> result{};
  std::memcpy(result.data(), bytes.data(), std::min<size_t>(16, bytes.size()));
  return result;
}

// The far side of a real link on 127.0.0.1: frames through the test codec,
// the peer protocol's handshake written out by hand.
struct ScriptedPeer {
  TestSocket socket;
  FrameKey key = testLanKey();
  trellisnet::ClientId id = trellisnet::ClientId::random();
  std::array<uint8_t, 16> nonceId = randomBytes16();
  uint64_t counter = 1;
  // The link's nonce id, learned from its Init.
  std::array<uint8_t, 16> linkNonceId{};
  uint64_t lastCounter = 0;

  void send(const Bytes& payload) {
    socket.sendAll(
        sealFrame(trellisnet::PeerProtocolId, key, nonceOf(nonceId, counter++), payload));
  }
  void send(uint32_t type, const google::protobuf::MessageLite& message) {
    send(messagePayload(type, message));
  }

  Bytes receiveFrame() {
    Bytes frame = socket.receiveExactly(36);
    const uint64_t length = getBigEndian(frame.data() + 8, 4);
    const Bytes rest = socket.receiveExactly(length);
    frame.insert(frame.end(), rest.begin(), rest.end());
    return frame;
  }

  // One LAN-sealed packet of the link: identifier, nonce id (once known)
  // and the counter's growth by one are checked.
  Bytes receive() {
    OpenedFrame opened;
    EXPECT_TRUE(openFrame(receiveFrame(), key, opened));
    EXPECT_EQ(opened.identifier, trellisnet::PeerProtocolId);
    const uint64_t received = getBigEndian(opened.nonce.data() + 16, 8);
    EXPECT_EQ(received, lastCounter + 1);
    lastCounter = received;
    EXPECT_TRUE(std::equal(linkNonceId.begin(), linkNonceId.end(), opened.nonce.begin()));
    return opened.payload;
  }

  template <class Message>
  Message receiveAs(uint32_t type) {
    const Bytes payload = receive();
    EXPECT_EQ(payloadType(payload), type);
    Message message;
    EXPECT_TRUE(payload.size() >= 4 &&
                trellisproto::parseFromArray(message, payload.data() + 4, payload.size() - 4));
    return message;
  }

  // The link's Init, which also teaches its nonce id.
  proto::PeerToPeerInitHandshake receiveInit() {
    OpenedFrame opened;
    EXPECT_TRUE(openFrame(receiveFrame(), key, opened));
    EXPECT_EQ(opened.identifier, trellisnet::PeerProtocolId);
    EXPECT_EQ(getBigEndian(opened.nonce.data() + 16, 8), 1u);
    lastCounter = 1;
    std::memcpy(linkNonceId.data(), opened.nonce.data(), 16);
    EXPECT_EQ(payloadType(opened.payload), 1u);
    proto::PeerToPeerInitHandshake init;
    EXPECT_TRUE(
        trellisproto::parseFromArray(init, opened.payload.data() + 4, opened.payload.size() - 4));
    EXPECT_EQ(init.connection_identity(), std::string(linkNonceId.begin(), linkNonceId.end()));
    return init;
  }

  void sendInit() {
    proto::PeerToPeerInitHandshake init;
    init.set_protocol_version(1);
    init.set_identity(id.toByteString());
    init.set_connection_identity(std::string(nonceId.begin(), nonceId.end()));
    send(1, init);
  }
  void sendConfirm(const proto::PeerToPeerInitHandshake& linkInit) {
    proto::PeerToPeerConfirmHandshake confirm;
    confirm.set_protocol_version(1);
    confirm.set_identity(linkInit.identity());
    confirm.set_connection_identity(linkInit.connection_identity());
    send(2, confirm);
  }

  // Both handshakes, as a conforming peer runs them, up to the link's
  // welcome, which is returned.
  proto::WelcomeMessage handshake() {
    const proto::PeerToPeerInitHandshake linkInit = receiveInit();
    sendInit();
    const auto confirm = receiveAs<proto::PeerToPeerConfirmHandshake>(2);
    EXPECT_EQ(confirm.identity(), id.toByteString());
    EXPECT_EQ(confirm.connection_identity(), std::string(nonceId.begin(), nonceId.end()));
    sendConfirm(linkInit);
    return receiveAs<proto::WelcomeMessage>(1000);
  }
};

}  // namespace testnet
