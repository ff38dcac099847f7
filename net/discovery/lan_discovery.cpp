/*
 * Announces this device on the local network and reports other devices of the same account to the
 * listener. A timer drives announce, which seals one datagram per destination with the LAN key;
 * the read watcher drives onReadable, which passes each datagram through handleReceived and
 * takeNonce before the listener hears of it. Both directions work in the same packet and plaintext
 * buffers, so a send must not run in the middle of handling a received packet. The open socket
 * marks discovery as running: stop and resetAnnounceInterval do nothing without it.
 */
#include "net/discovery/lan_discovery.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/crypto.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "net/platform/client_id.h"
#include "net/platform/event_loop.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/proto/broadcast_message.pb.h"

using trellis::foundation::formatString;
using trellis::foundation::logError;
using trellis::foundation::logMessage;
using trellis::foundation::makeNonce;
using trellis::foundation::Nonce;
using trellis::foundation::nonceCounter;
using trellis::foundation::nonceId;

namespace trellisnet {
namespace {

constexpr uint32_t kHighestPort = 65535;
// The mask of a /32 entry: no network to broadcast to.
constexpr uint32_t kHostMask = 0xFFFFFFFFu;

bool isLoopback(InternetAddress address) { return (address.value() >> 24) == 127; }

}  // namespace

LanDiscovery::LanDiscovery(NetContext& context, PeerDiscoveryListener& listener,
                           Environment environment)
    : context_(context),
      listener_(listener),
      environment_(std::move(environment)),
      group_(InternetAddress::fromString(kMulticastGroup)),
      readWatcher_([this](int events) { onReadable(events); }),
      announceTimer_(context.timers().createTimer([this] { announce(); })) {
  // An environment without its own interface list gets the system's; a missing sendTo is instead
  // handled at each send, in sendDatagram.
  if (!environment_.listInterfaces) environment_.listInterfaces = &trellisnet::listInterfaces;
}

LanDiscovery::~LanDiscovery() { stop(); }

void LanDiscovery::start() {
  if (!context_.hasLanKey()) {
    logError("LAN discovery not started: no LAN key");
    return;
  }
  // Address reuse has to be set before the bind to have an effect on it, and non-blocking mode
  // lets onReadable read until nothing is left without stalling the network thread.
  if (!socket_.openUdp() || !socket_.setReuseAddress() || !socket_.setNonBlocking()) return;
  socket_.setBroadcast();  // a failure is only its logged warning
  socket_.bind(InternetAddress(), kDiscoveryPort);
  if (group_.isNone()) {
    logError("Error getting inet addr");
    socket_.close();
    return;
  }
  socket_.joinMulticastGroup(group_);
  readWatcher_.start(context_.eventLoop().loop(), socket_.descriptor(), IoWatcher::kRead);
  logMessage("Multicast socket listening");
  announceInterval_ = kFirstAnnounceInterval;
  announceTimer_->arm(kFirstAnnounceInterval);
  logMessage("Multicast announce timer started");
}

// Can be called repeatedly, also from the listener. The watcher stops before the socket closes, so
// the loop does not keep watching a descriptor number that the system may hand out again.
void LanDiscovery::stop() {
  if (!socket_.isOpen()) return;
  readWatcher_.stop();
  announceTimer_->stop();
  socket_.close();
}

void LanDiscovery::resetAnnounceInterval() {
  // At the first interval the timer is already armed with it, so repeated calls do not push the
  // pending announcement back.
  if (!socket_.isOpen() || announceInterval_ == kFirstAnnounceInterval) return;
  announceInterval_ = kFirstAnnounceInterval;
  announceTimer_->arm(kFirstAnnounceInterval);
}

void LanDiscovery::announce() {
  const std::vector<InterfaceEntry> interfaces = environment_.listInterfaces();
  bool allSent = true;
  const bool anyNetwork = std::any_of(interfaces.begin(), interfaces.end(),
                                      [](const auto& entry) { return !isLoopback(entry.address); });
  // With nothing but loopback addresses the multicast is skipped, and skipping does not count as a
  // failed send.
  if (anyNetwork) allSent = sendAnnouncement(group_);
  for (const InterfaceEntry& entry : interfaces) {
    // With all mask bits set, the formula below would give the interface's own address.
    if (entry.mask.value() == kHostMask) continue;
    const uint32_t mask = entry.mask.value();
    const InternetAddress broadcast((entry.address.value() & mask) | ~mask);
    if (!sendAnnouncement(broadcast)) allSent = false;
  }
  // One failed destination brings the short interval back. Otherwise the wait doubles after each
  // round up to the maximum, so the second announcement already comes two first intervals after
  // the first.
  if (!allSent) {
    announceInterval_ = kFirstAnnounceInterval;
  } else if (announceInterval_ < kMaxAnnounceInterval) {
    announceInterval_ = std::min(announceInterval_ * 2, kMaxAnnounceInterval);
  }
  announceTimer_->arm(announceInterval_);
}

bool LanDiscovery::encodeAnnouncement() {
  trellisproto::proto::BroadcastMessage message;
  message.set_client_id(context_.ownClientId().toByteString());
  message.set_protocol_version(kProtocolVersion);
  message.set_tcp_port(kPeerPort);
  size_t size = 0;
  if (!trellisproto::serializeToArray(message, plaintextBuffer_.payload(), kMaxAnnouncementBytes,
                                      &size)) {
    logError("Could not encode multicast/broadcast message");
    return false;
  }
  plaintextBuffer_.length = static_cast<int32_t>(size);
  return true;
}

bool LanDiscovery::sendAnnouncement(InternetAddress destination) {
  if (!encodeAnnouncement()) return false;
  const Nonce nonce = makeNonce(nonceId_.data(), counter_);
  // Advanced before the outcome of the send is known, so a failed send uses up its counter too. A
  // nonce must not repeat under the same key, and receivers drop a counter they have already seen.
  ++counter_;
  encryptPacketWithKey(packetBuffer_, plaintextBuffer_, context_.lanKey(), nonce,
                       LanBroadcastProtocolId);
  const auto frameBytes = static_cast<uint32_t>(packetBuffer_.frameBytes());
  const int32_t sent = sendDatagram(packetBuffer_.data(), frameBytes, destination);
  if (sent < 0) {
    logError(formatString("Error sending broadcast/multicast packet to %s",
                          destination.toString().c_str()));
    return false;
  }
  // A truncated frame would fail the receiver's length check, so it counts as not sent.
  if (static_cast<uint32_t>(sent) < frameBytes) {
    logError("Sent broadcast/multicast packet which is too short");
    return false;
  }
  return true;
}

int32_t LanDiscovery::sendDatagram(const uint8_t* data, uint32_t size,
                                   InternetAddress destination) {
  if (environment_.sendTo) return environment_.sendTo(data, size, destination, kDiscoveryPort);
  bool wouldBlock = false;
  return socket_.sendTo(data, size, destination, kDiscoveryPort, wouldBlock);
}

void LanDiscovery::onReadable(int events) {
  if ((events & IoWatcher::kRead) == 0) return;
  // The listener may have stopped discovery during the last datagram.
  while (socket_.isOpen()) {
    Endpoint sender;
    bool wouldBlock = false;
    const int32_t n = socket_.recvFrom(
        packetBuffer_.data(), static_cast<uint32_t>(packetBuffer_.size()), sender, wouldBlock);
    // Would-block means the queue is drained. After another error the socket is reopened, which
    // also returns announcing to the first interval; the watcher then follows the new socket, so
    // this loop ends.
    if (n < 0) {
      if (!wouldBlock) {
        stop();
        start();
      }
      return;
    }
    handleReceived(n, sender.address);
  }
}

// Feeds a datagram into the same path as the socket does. An empty one skips the copy, as its
// pointer may be null, and is then refused as too short.
void LanDiscovery::handleDatagram(const uint8_t* data, size_t size, InternetAddress sender) {
  if (size > packetBuffer_.size()) return;
  if (size > 0) std::memcpy(packetBuffer_.data(), data, size);
  handleReceived(static_cast<int32_t>(size), sender);
}

void LanDiscovery::handleReceived(int32_t size, InternetAddress sender) {
  // Must come before any header field is read: the buffer still holds bytes of earlier packets
  // beyond the received size.
  if (size < static_cast<int32_t>(kFrameOverheadBytes)) {
    logError("Received multicast packet which is too short");
    return;
  }
  if (packetBuffer_.protocolIdentifier() != LanBroadcastProtocolId) {
    logError("Received multicast packet with invalid protocol identifier");
    return;
  }
  // The length the frame claims must match what arrived, or decryption could run into leftover
  // bytes.
  if (static_cast<uint64_t>(size) != packetBuffer_.frameBytes()) {
    logError("Received multicast packet with invalid internal length");
    return;
  }
  // Another account's key, or a damaged packet: not ours to report.
  if (!decryptPacketWithKey(packetBuffer_, plaintextBuffer_, context_.lanKey())) return;

  trellisproto::proto::BroadcastMessage message;
  if (!trellisproto::parseFromArray(message, plaintextBuffer_.payload(),
                                    static_cast<size_t>(plaintextBuffer_.length))) {
    logError("Could not parse multicast packet");
    return;
  }
  if (!message.has_protocol_version()) {
    logError("Received multicast packet without protocol version");
    return;
  }
  if (message.protocol_version() != kProtocolVersion) return;
  ClientId peer;
  // A port outside 1 to 65535 would be cut into another port on connect.
  if (!message.has_client_id() || !ClientId::fromByteString(message.client_id(), peer) ||
      !message.has_tcp_port() || message.tcp_port() == 0 || message.tcp_port() > kHighestPort) {
    logError("Multicast packet format error");
    return;
  }
  // Multicast and broadcast can bring our own announcements back; they are dropped before they
  // take a place in the nonce table.
  if (peer == context_.ownClientId()) return;
  const Nonce nonce = packetBuffer_.nonce();
  if (!takeNonce(peer, nonce.data())) return;
  // The address is the datagram's source, while the port comes from the sealed message. This call
  // stays last because the listener may stop discovery from inside it.
  listener_.onPeerDiscovered(sender, static_cast<int32_t>(message.tcp_port()), peer);
}

bool LanDiscovery::takeNonce(const ClientId& peer, const uint8_t* nonce) {
  // A peer's counter grows with every announcement it seals; one captured
  // and sent again, from any address, carries a counter already seen.
  const std::array<uint8_t, 16> id = nonceId(nonce);
  const uint64_t counter = nonceCounter(nonce);
  const auto it = lastNonces_.find(peer);
  // Under one id the counter must rise, though gaps are fine: after 5, a 9 is accepted and a late
  // 7 is dropped. Since each destination gets its own counter, a peer heard by both multicast and
  // broadcast can be reported twice per round.
  if (it != lastNonces_.end() && it->second.id == id && counter <= it->second.counter) return false;
  // Only announcements sealed with the LAN key get here, so only the
  // account's devices (and replays of theirs) fill the table; a bound
  // keeps it small all the same.
  if (it == lastNonces_.end() && lastNonces_.size() >= kMaxRememberedPeers) lastNonces_.clear();
  lastNonces_[peer] = LastNonce{id, counter};
  return true;
}

}  // namespace trellisnet
