// LanDiscovery: finds the other devices of the account on the local network.
//
// While running it announces this device by UDP on port 30001, to the
// multicast group 224.0.0.100 and to the directed broadcast address of every
// network of the machine, and listens on the same port. An announcement is a
// BroadcastMessage (this device's client id, protocol version 1, the peer
// listener's TCP port kPeerPort) sealed in the packet frame with the LAN
// key, so only devices holding the same LAN key can read it. A readable announcement of
// another device goes to the PeerDiscoveryListener.
//
// Announcements go out 1 s after start, then after intervals that double up
// to 512 s while every send succeeds; a failed send, or resetAnnounceInterval,
// brings the next interval back to 1 s. A malformed datagram is logged and
// skipped; one sealed with another key, or of another protocol version, is
// skipped silently. A receive error other than would-block restarts
// discovery (stop, then start).
//
// With an all-zero LAN key (no sign-in yet) nothing starts: anyone can seal
// with that key, so announcements read with it would name peers nobody
// vouched for.
//
// Seams: the interface list and the datagram send can be replaced, and an
// announcement pass (announce) and the handling of one datagram
// (handleDatagram) can be run without a socket, so tests never send beyond
// the process. start() opens a real socket bound to all addresses and sends
// on every interface: it belongs in a network namespace of its own.
//
// Threads: the network thread only (the context's event loop and timers).
// The context and the listener must outlive the object; destruction stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/random.h"
#include "net/discovery/peer_discovery_listener.h"
#include "net/platform/interfaces.h"
#include "net/platform/internet_address.h"
#include "net/platform/io_watcher.h"
#include "net/platform/socket.h"
#include "net/platform/timer.h"
#include "net/transport/net_context.h"
#include "net/transport/packet_frame.h"

namespace trellisnet {

class LanDiscovery {
 public:
  // The UDP port announcements are sent to and received on.
  static constexpr int32_t kDiscoveryPort = 30001;
  static constexpr const char* kMulticastGroup = "224.0.0.100";
  static constexpr uint32_t kProtocolVersion = 1;
  // Room for the serialised announcement; a datagram is at most this plus the
  // frame's 52 bytes.
  static constexpr size_t kMaxAnnouncementBytes = 512;
  static constexpr size_t kMaxDatagramBytes = kMaxAnnouncementBytes + kFrameOverheadBytes;
  static constexpr int32_t kFirstAnnounceInterval = 1;
  static constexpr int32_t kMaxAnnounceInterval = 512;
  // Peers whose last announcement nonce is remembered, at most.
  static constexpr size_t kMaxRememberedPeers = 1024;

  // What discovery uses of the machine besides its socket. An empty function
  // stands for the real thing.
  struct Environment {
    // The interfaces an announcement pass sends to (listInterfaces).
    std::function<std::vector<InterfaceEntry>()> listInterfaces;
    // Sends one datagram; the byte count sent, negative on failure, as
    // Socket::sendTo (which the default calls on the discovery socket).
    std::function<int32_t(const uint8_t* data, uint32_t size, InternetAddress address,
                          int32_t port)>
        sendTo;
  };

  LanDiscovery(NetContext& context, PeerDiscoveryListener& listener, Environment environment = {});
  ~LanDiscovery();
  LanDiscovery(const LanDiscovery&) = delete;
  LanDiscovery& operator=(const LanDiscovery&) = delete;

  // Opens, configures and binds the socket, joins the group, starts
  // receiving and arms the first announcement 1 s from now. A socket step
  // that fails is logged and ends the start; a socket already opened then
  // stays open, without watchers, until stop(). With an all-zero LAN key it
  // logs "LAN discovery not started: no LAN key" and opens nothing. Call it
  // only while stopped: opening the open socket throws std::invalid_argument.
  void start();
  // Stops both watchers and closes the socket; nothing when it is closed.
  void stop();
  // When running with an interval other than 1 s: the next announcement goes
  // out 1 s from now, and the intervals grow again from there.
  void resetAnnounceInterval();

  // One announcement pass (the timer's callback): multicast when some
  // interface address is not 127.x, a directed broadcast for every interface
  // with a network (loopback included), then the next interval, and the
  // timer re-armed for it.
  void announce();
  // Handles one received datagram of `size` bytes from `sender` (at most
  // kMaxDatagramBytes; longer ones cannot be received and are ignored here):
  // the receive step without the socket.
  void handleDatagram(const uint8_t* data, size_t size, InternetAddress sender);

  bool isRunning() const { return socket_.isOpen(); }
  // The delay in seconds the announce timer was last armed with (1 before
  // the first pass).
  int32_t announceInterval() const { return announceInterval_; }

 private:
  void onReadable(int events);
  void handleReceived(int32_t size, InternetAddress sender);
  bool sendAnnouncement(InternetAddress destination);
  bool encodeAnnouncement();
  int32_t sendDatagram(const uint8_t* data, uint32_t size, InternetAddress destination);
  // False for a replayed announcement of `peer`; otherwise remembers it.
  bool takeNonce(const ClientId& peer, const uint8_t* nonce);

  NetContext& context_;
  PeerDiscoveryListener& listener_;
  Environment environment_;
  const InternetAddress group_;

  Socket socket_;
  EncryptedPacket packetBuffer_{kMaxAnnouncementBytes};
  PlaintextBuffer plaintextBuffer_{kMaxAnnouncementBytes};
  IoWatcher readWatcher_;
  std::unique_ptr<Timer> announceTimer_;
  const std::array<uint8_t, 16> nonceId_ = trellis::foundation::randomBytes16();
  uint64_t counter_ = 0;
  int32_t announceInterval_ = kFirstAnnounceInterval;
  // Per peer, the nonce id and the highest counter of its announcements
  // taken so far: a counter not above it under the same id is a replay.
  struct LastNonce {
    std::array<uint8_t, 16> id{};
    uint64_t counter = 0;
  };
  std::unordered_map<ClientId, LastNonce, ClientIdHash> lastNonces_;
};

}  // namespace trellisnet
