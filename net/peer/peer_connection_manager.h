// PeerConnectionManager: this client's links to the other clients of its
// account.
//
// It owns the TCP listener for local links, the control connection to the
// relay server (behind ControlChannel) and every PeerToPeerConnection, sorted
// by peer into the tables below. It decides when a link is opened (a LAN
// announcement, a client announced by the control server or asking for a
// relayed link, a link that died), which link a peer keeps when it has two,
// when an idle relayed link is parked ("dormant") rather than reported gone,
// and where an outgoing message goes. It tells the sync engine and the host
// through PeerLinkEvents exactly once that a peer became reachable (its
// first link's welcome) and once that it is gone.
//
// Where a link stands:
//   accepted         accepted by the listener, welcome not yet arrived
//   pendingLocal     opened by this client after an announcement
//   pendingRelayed   relayed links being opened (or reopened)
//   established      the one link per peer that completed its welcome
//   dormant          relayed links parked after idleness, closed, the peer
//                    still counted as connected
// A live link is in `connections` and in at most one table; a closed link
// neither parked nor reused is deleted by a closure posted to the event loop,
// never inside its own call chain.
//
// Relayed links are opened only while the control channel holds a relay
// ticket on an open socket; until then the peers wait in a set that the next
// ticket drains.
//
// Threads: everything runs on the network thread. The context, the event
// sink and (in the system) the authentication connection outlive the
// manager; the manager lives as long as the network service.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/auth/auth_connection.h"
#include "net/discovery/peer_discovery_listener.h"
#include "net/peer/peer_connection.h"
#include "net/peer/peer_link_events.h"
#include "net/platform/client_id.h"
#include "net/platform/internet_address.h"
#include "net/platform/io_watcher.h"
#include "net/platform/socket.h"
#include "net/platform/timer.h"
#include "net/relay/control_channel.h"
#include "net/relay/control_connection_owner.h"
#include "net/transport/net_context.h"
#include "net/transport/outgoing_message.h"

namespace trellisnet {

enum class ConnectionType : int32_t { LOCAL = 0, RELAYED = 1 };

class PeerConnectionManager : public PeerLinkOwner,
                              public PeerDiscoveryListener,
                              public ControlConnectionOwner {
 public:
  // The TCP port of the listener, announced on the LAN.
  static constexpr int32_t kPeerPort = 30001;
  // Two local links of one peer that both completed their handshake within
  // this time of each other are two devices connecting at once (see
  // onConnectionEstablished).
  static constexpr double kSimultaneousConnectSeconds = 10.0;
  // Pending local links of one peer, at most: announcements of the peer
  // from an address none of them goes to open another (a replayed
  // announcement from elsewhere must not keep the peer's real address out).
  static constexpr size_t kMaxPendingLocalPerPeer = 4;
  // Relayed links being opened at once, at most: the server chooses the
  // lists of clients. Beyond it, peers wait for room in arrival order.
  static constexpr size_t kMaxPendingRelayed = 256;
  // Accepted links whose welcome has not arrived, at most; when a new one
  // would pass the limit, the oldest of them still waiting for the peer's
  // Init is closed to make room (a device of the account, whose handshake
  // takes milliseconds, always gets in). Links this device opens do not
  // count.
  static constexpr size_t kMaxPendingAccepted = 64;
  // Of those, from one address; beyond it a new socket is closed at once.
  static constexpr size_t kMaxPendingAcceptedPerAddress = 8;
  // Out of descriptors, the listener stops accepting for this long.
  static constexpr double kAcceptPauseSeconds = 1.0;
  // A listener that could not be opened is tried again after this.
  static constexpr double kListenRetrySeconds = 5.0;
  // Peers remembered for having sent a message past the parser's limit, at
  // most (beyond, the memory starts over).
  static constexpr size_t kMaxTooLargeMessageSenders = 1024;

  // Makes a new, unstarted link owned by the manager (the seam where tests
  // put links without sockets).
  using LinkFactory = std::function<std::unique_ptr<PeerToPeerConnection>(PeerConnectionManager&)>;
  // Makes the control channel, given the manager as its owner.
  using ControlFactory = std::function<std::unique_ptr<ControlChannel>(PeerConnectionManager&)>;

  // The system's manager: its control channel is the control connection,
  // which reconnects through `auth`. `listenOn` is where startListening
  // binds: 0.0.0.0:kPeerPort in the system; tests bind 127.0.0.1 on port 0
  // (the system's choice).
  PeerConnectionManager(NetContext& context, PeerLinkEvents& events, AuthConnection& auth,
                        Endpoint listenOn = Endpoint{InternetAddress(), kPeerPort});
  // With the control channel and (unless null) the links the factories
  // make: the seam of tests.
  PeerConnectionManager(NetContext& context, PeerLinkEvents& events, ControlFactory control,
                        LinkFactory links = nullptr,
                        Endpoint listenOn = Endpoint{InternetAddress(), kPeerPort});
  // stop(), then everything is freed.
  ~PeerConnectionManager() override;
  PeerConnectionManager(const PeerConnectionManager&) = delete;
  PeerConnectionManager& operator=(const PeerConnectionManager&) = delete;

  // --- The network service ---------------------------------------------

  // Opens, binds and watches the listener ("TCP socket listening"). Without
  // a LAN key (all zero) nothing is opened ("TCP listener not started: no LAN
  // key"). A failed step is logged by the socket layer and leaves no
  // listener until a timer tries again (kListenRetrySeconds). A listener
  // already open is closed first.
  void startListening();
  // Closes the listener; nothing tries to open it again.
  void stopListening();
  // The listener's bound endpoint; false when it is not open.
  bool listeningEndpoint(Endpoint& endpoint) const;

  // Sends to the peer's established link, else reopens its parked link and
  // holds the message there, else holds it on a pending relayed link; else
  // "Connection not found - can not send packet" and the message is dropped.
  void sendToPeer(OutgoingMessage&& message);
  // A probe ping on every quiet established link.
  void pingIdleConnections();
  // The user-active message (5007) on the control connection, when it holds
  // a relay ticket.
  void sendUserActive();
  // Sign-out: the listener, the control connection and every link close;
  // every established (or parked) peer is reported gone exactly once.
  void stop();

  // The control connection, for connectWithRelayInfo and setReconnectWanted.
  ControlChannel& controlChannel() { return *control_; }
  const ControlChannel& controlChannel() const override { return *control_; }

  // --- LAN discovery ------------------------------------------------------

  // A readable announcement of another device: a local link to the
  // announcing address unless the peer has a local established link or a
  // pending local link to that address. At kMaxPendingLocalPerPeer, the
  // oldest pending local link still waiting for the peer's Init makes
  // room; the first of them to complete its handshake closes the others.
  void onPeerDiscovered(InternetAddress address, int32_t tcpPort, const ClientId& peer) override;

  // --- The control connection -------------------------------------------

  void onClientConnected(const ClientId& peer) override;
  void onClientDisconnected(const ClientId& peer) override;
  void onRelayedConnectionRequest(const ClientId& peer) override;
  // The control connection closed: the clients it announced are forgotten,
  // their parked links given up and their pending relayed links closed;
  // established relayed links stay.
  void closeAll() override;
  // A relay ticket arrived: the peers waiting for one get their relayed link.
  void onRelayTicket() override;
  size_t relayedLinksWaitingForRoom() const override { return waitingForRoom_.size(); }
  bool isWaitingForRoom(const ClientId& peer) const { return waitingForRoomSet_.count(peer) > 0; }

  // --- Links (PeerLinkOwner) --------------------------------------------

  bool onConnectionEstablished(PeerToPeerConnection& link, const std::string& info1,
                               const std::string& info2, bool workstation, bool mobileInternet,
                               bool& announce) override;
  void onConnectionClosed(PeerToPeerConnection& link, bool replaced) override;
  void onHandshakeCompleted(PeerToPeerConnection& link) override;
  // True the first time for each peer for as long as the manager lives.
  bool firstTooLargeMessageFrom(const ClientId& peer) override;
  void onConnectionClosed(PeerToPeerConnection& link) { onConnectionClosed(link, false); }

  // --- The decisions, public for tests ------------------------------------

  bool shouldConnect(const ClientId& peer, ConnectionType type) const;
  void onConnectionAccepted(Socket&& socket, const Endpoint& peer);
  void connectRelayedTo(const ClientId& peer);
  void reconnectDormant(const ClientId& peer);
  void dropDormant(const ClientId& peer);

  // --- Inspection ---------------------------------------------------------

  PeerToPeerConnection* establishedLink(const ClientId& peer) const;
  // The oldest pending local link of the peer.
  PeerToPeerConnection* pendingLocalLink(const ClientId& peer) const;
  std::vector<PeerToPeerConnection*> pendingLocalLinks(const ClientId& peer) const;
  PeerToPeerConnection* pendingRelayedLink(const ClientId& peer) const;
  PeerToPeerConnection* dormantLink(const ClientId& peer) const;
  bool isAccepted(const PeerToPeerConnection* link) const {
    return std::find(accepted_.begin(), accepted_.end(), link) != accepted_.end();
  }
  size_t acceptedCount() const { return accepted_.size(); }
  // Accepting is paused for want of descriptors.
  bool acceptPaused() const { return acceptPauseTimer_->isActive(); }
  bool isServerAnnounced(const ClientId& peer) const { return serverAnnounced_.count(peer) > 0; }
  bool isWaitingForTicket(const ClientId& peer) const { return waitingForTicket_.count(peer) > 0; }
  // Live link objects, and closed ones waiting for deletion.
  size_t linkCount() const { return connections_.size(); }
  // Empty when every live link stands in exactly one table and every table
  // entry is a live link; otherwise what is wrong.
  std::string checkTables() const;
  size_t closedLinkCount() const { return closedConnections_.size(); }

 private:
  using LinkTable = std::unordered_map<ClientId, PeerToPeerConnection*, ClientIdHash>;

  PeerToPeerConnection& createLink();
  // Opens the listener; on failure the retry timer tries again.
  void openListener();
  void closeListener();
  void onListenSocket(int events);
  // False when the socket is refused (too many from its address, or no
  // room); it is then closed at once.
  bool makeRoomForAccepted(const Endpoint& peer);
  void eraseAccepted(const PeerToPeerConnection& link);
  bool relayReady() const { return control_->relayReady(); }
  bool isOwnId(const ClientId& peer) const { return peer == context_.ownClientId(); }
  // Takes the link out of the table it waits in; false when it waits in none.
  bool takeFromWaitingTable(PeerToPeerConnection& link);
  // Another local link of the link's peer that is still waiting for its
  // welcome (past its handshake, or in it with its TCP connection up), or
  // that became the peer's link only just now.
  PeerToPeerConnection* simultaneousLocalLink(const PeerToPeerConnection& link) const;
  void replaceLocalRivals(PeerToPeerConnection& link);
  void replace(PeerToPeerConnection& old, const char* line);
  void reportGone(PeerToPeerConnection& link, const char* line);
  void deleteLater(PeerToPeerConnection& link);
  // A file request dropped unsent takes its file's registration along.
  void dropRegistration(const OutgoingMessage& message);
  // No room for another pending relayed link: the peer joins the back of
  // the wait (once). True when it had to.
  bool waitForRoom(const ClientId& peer);
  void stopWaitingForRoom(const ClientId& peer);
  // Opens the relayed links that waited, oldest first, while there is room.
  void openWaitingRelayed();

  static PeerToPeerConnection* find(const LinkTable& table, const ClientId& peer);
  static bool eraseIfSame(LinkTable& table, const PeerToPeerConnection& link);
  bool erasePendingLocal(const PeerToPeerConnection& link);

  NetContext& context_;
  PeerLinkEvents& events_;
  LinkFactory makeLink_;
  Endpoint listenOn_;
  Socket listener_;
  IoWatcher listenWatcher_;
  std::unique_ptr<ControlChannel> control_;
  std::unordered_map<const PeerToPeerConnection*, std::unique_ptr<PeerToPeerConnection>>
      connections_;
  std::vector<std::unique_ptr<PeerToPeerConnection>> closedConnections_;
  // In the order accepted.
  std::vector<const PeerToPeerConnection*> accepted_;
  bool listenWanted_ = false;
  std::unique_ptr<Timer> acceptPauseTimer_;
  std::unique_ptr<Timer> listenRetryTimer_;
  // Oldest first; a peer without any has no entry.
  std::unordered_map<ClientId, std::vector<PeerToPeerConnection*>, ClientIdHash> pendingLocal_;
  LinkTable pendingRelayed_;
  LinkTable established_;
  LinkTable dormant_;
  std::unordered_set<ClientId, ClientIdHash> serverAnnounced_;
  // Peers whose relayed link waits for the control connection's ticket.
  std::unordered_set<ClientId, ClientIdHash> waitingForTicket_;
  // Peers whose relayed link waits for room among the pending ones, in
  // arrival order (the set mirrors the queue).
  std::deque<ClientId> waitingForRoom_;
  std::unordered_set<ClientId, ClientIdHash> waitingForRoomSet_;
  bool openingWaiting_ = false;
  // Peers whose link a message past the parser's limit has torn down.
  std::unordered_set<ClientId, ClientIdHash> tooLargeMessageSenders_;
  // The deletion closure acts only while the manager lives.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace trellisnet
