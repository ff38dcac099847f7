// PeerDiscoveryListener: where LAN discovery hands the devices it finds.
//
// LAN discovery calls it once for every readable announcement of another
// device of the account (one sealed with the same LAN key, protocol version
// 1, a 16-byte client id that is not this device's own, a TCP port from 1 to
// 65535). The same device is reported again with each announcement it
// sends, so the listener decides itself whether a report is news. The peer
// connection manager implements it to open a local peer link; the lab driver
// prints what it is told.
//
// Called on the network thread, from inside the discovery's receive step; the
// listener must not destroy the discovery object during the call.
#pragma once

#include <cstdint>

#include "net/platform/client_id.h"
#include "net/platform/internet_address.h"

namespace trellisnet {

// The TCP port of the peer listener: the peer connection manager listens on
// it, and every LAN announcement names it.
inline constexpr int32_t kPeerPort = 30001;

class PeerDiscoveryListener {
 public:
  virtual ~PeerDiscoveryListener() = default;

  // `sender` is the datagram's source address (the peer's address on this
  // network), `tcpPort` the port its peer listener announced, `id` the
  // announced client id.
  virtual void onPeerDiscovered(InternetAddress sender, int32_t tcpPort, const ClientId& id) = 0;
};

}  // namespace trellisnet
