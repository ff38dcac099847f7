// Test harness for connections: a NetContext with fixed values and manual
// timers, a minimal connection kind, and the far side of a connection
// speaking the frame through the independent test codec over a blocking
// socket on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/random.h"
#include "net/frame_codec.h"
#include "net/peer/expected_files.h"
#include "net/platform/dns_cache.h"
#include "net/transport/net_context.h"
#include "net/transport/packet_frame.h"
#include "net/transport/tcp_connection.h"
#include "support/loop_thread.h"
#include "support/manual_timers.h"
#include "support/test_socket.h"

namespace testnet {

inline ::Key testLanKey() {
  ::Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x30 + i);
  return key;
}

class FakeNetContext : public trellisnet::NetContext {
 public:
  FakeNetContext(trellisnet::NetEventLoop& loop, std::string incomingDirectory)
      : loop_(loop), resolver_(loop), incoming_(std::move(incomingDirectory)) {}

  trellisnet::NetEventLoop& eventLoop() override { return loop_; }
  trellisnet::TimerSource& timers() override { return timers_; }
  trellisnet::DnsResolutionCache& resolver() override { return resolver_; }
  trellisnet::ClientId ownClientId() const override { return id_; }
  std::string email() const override { return {}; }
  ::Key lanKey() const override { return testLanKey(); }
  ::Key accountKey() const override { return ::Key{}; }
  trellisnet::ClientDescription clientDescription() const override { return {}; }
  std::string incomingDirectory() const override { return incoming_; }
  bool isOnMobileInternet() override { return false; }
  std::optional<int64_t> takeExpectedFile(const trellisnet::ClientId& peer,
                                          const std::string& fileId) override {
    std::lock_guard<std::mutex> lock(expectedMutex_);
    return expected_.take(peer, fileId);
  }
  void forgetExpectedFiles(const trellisnet::ClientId& peer) override {
    std::lock_guard<std::mutex> lock(expectedMutex_);
    expected_.forget(peer);
  }
  void dropExpectedFile(const trellisnet::ClientId& peer, const std::string& fileId) override {
    std::lock_guard<std::mutex> lock(expectedMutex_);
    expected_.dropNewest(peer, fileId);
  }

  // Registers a file as the sync engine does before requesting it; a link
  // receives only registered files. Any thread.
  void expectFile(const trellisnet::ClientId& peer, const std::string& fileId, int64_t size) {
    std::lock_guard<std::mutex> lock(expectedMutex_);
    expected_.add(peer, fileId, size);
  }
  size_t expectedFiles() {
    std::lock_guard<std::mutex> lock(expectedMutex_);
    return expected_.size();
  }

  // Network thread only.
  ManualTimerSource& manualTimers() { return timers_; }

 private:
  trellisnet::NetEventLoop& loop_;
  ManualTimerSource timers_;
  trellisnet::DnsResolutionCache resolver_;  // never started
  std::string incoming_;
  trellisnet::ClientId id_ = trellisnet::ClientId::random();
  std::mutex expectedMutex_;
  trellisnet::ExpectedFiles expected_;
};

// The smallest kind: frames sealed with the LAN key under the peer
// identifier, the counter rules of every TCP connection, packets recorded.
class TestConnection : public trellisnet::PacketBasedTcpConnection {
 public:
  TestConnection(trellisnet::NetContext& context, int32_t maxPacketSize)
      : PacketBasedTcpConnection(context, maxPacketSize) {}
  ~TestConnection() override { reset(); }

  void close(bool quiet) override {
    const bool wasActive = isActive();
    reset();
    ++closes;
    if (wasActive && !quiet) ++losses;
  }

  std::array<uint8_t, 16> ownNonceId = randomBytes16();
  std::array<uint8_t, 16> peerNonceId{};
  uint64_t sendCounter = 1;
  uint64_t receiveCounter = 0;

  std::vector<Bytes> packets;
  int closes = 0;
  int losses = 0;
  int establishedEvents = 0;
  int pongs = 0;
  // Set when writing stopped at would-block with a sealed frame not sent whole.
  bool blockedWithFrameInFlight = false;
  // Runs for each packet handled; its result is handlePacket's.
  std::function<bool(trellisnet::PlaintextBuffer&)> onPacket;
  // Seal ahead like an established peer link.
  bool sealAhead = false;
  // Open ahead like an established peer link, with openKey, the key every
  // frame is opened with (also at its turn).
  bool openAhead = false;
  ::Key openKey = testLanKey();

  using PacketBasedTcpConnection::checkNonceCounter;

 protected:
  uint64_t protocolIdentifier() const override { return trellisnet::PeerProtocolId; }
  void encryptPacket(trellisnet::EncryptedPacket& frame,
                     trellisnet::PlaintextBuffer& plaintext) override {
    trellisnet::encryptPacketWithKey(frame, plaintext, testLanKey(),
                                     makeNonce(ownNonceId.data(), sendCounter++),
                                     protocolIdentifier());
  }
  bool sealsAhead() const override { return sealAhead; }
  trellisnet::SealParameters nextSealParameters() override {
    return {testLanKey(), makeNonce(ownNonceId.data(), sendCounter++), protocolIdentifier()};
  }
  bool decryptPacket(uint64_t, trellisnet::EncryptedPacket& frame,
                     trellisnet::PlaintextBuffer& plaintext) override {
    return trellisnet::decryptPacketWithKey(frame, plaintext, openKey);
  }
  std::optional<::Key> openAheadKey() override {
    return openAhead ? std::optional<::Key>(openKey) : std::nullopt;
  }
  bool checkProtocolIdentifier(uint64_t id) override { return id == protocolIdentifier(); }
  bool checkNonce(uint64_t, const ::Nonce& nonce) override {
    return checkNonceCounter(nonce, peerNonceId, receiveCounter);
  }
  bool handlePacket(uint64_t, trellisnet::PlaintextBuffer& plaintext) override {
    const size_t length = plaintext.length < 0 ? 0 : static_cast<size_t>(plaintext.length);
    packets.emplace_back(plaintext.payload(), plaintext.payload() + length);
    return onPacket ? onPacket(plaintext) : true;
  }
  void onEstablished() override { ++establishedEvents; }
  std::string describe() const override { return "Test connection"; }
  void onPongReceived() override { ++pongs; }
  void onWriteStateChanged() override {
    if (hasPacketInFlight()) blockedWithFrameInFlight = true;
  }
};

// The far side: a blocking socket with its own nonce id and counter.
struct FramePeer {
  TestSocket socket;
  FrameKey key = testLanKey();
  std::array<uint8_t, 16> nonceId = randomBytes16();
  uint64_t counter = 1;
  std::array<uint8_t, 16> expectedNonceId{};
  uint64_t lastCounter = 0;

  Bytes frame(const Bytes& payload, uint64_t identifier = trellisnet::PeerProtocolId) {
    return sealFrame(identifier, key, nonceOf(nonceId, counter++), payload);
  }
  void send(const Bytes& payload) { socket.sendAll(frame(payload)); }

  // One whole frame, opened; fails the test on a bad frame or nonce.
  Bytes receive() {
    Bytes frameBytes = socket.receiveExactly(36);
    const uint64_t length = getBigEndian(frameBytes.data() + 8, 4);
    const Bytes rest = socket.receiveExactly(length);
    frameBytes.insert(frameBytes.end(), rest.begin(), rest.end());
    OpenedFrame opened;
    EXPECT_TRUE(openFrame(frameBytes, key, opened));
    EXPECT_EQ(opened.identifier, trellisnet::PeerProtocolId);
    EXPECT_TRUE(std::equal(expectedNonceId.begin(), expectedNonceId.end(), opened.nonce.begin()));
    const uint64_t received = getBigEndian(opened.nonce.data() + 16, 8);
    EXPECT_EQ(received, lastCounter + 1);
    lastCounter = received;
    return opened.payload;
  }
};

}  // namespace testnet
