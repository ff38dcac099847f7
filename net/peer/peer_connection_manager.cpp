#include "net/peer/peer_connection_manager.h"

#include <cerrno>
#include <stdexcept>

#include "foundation/log.h"
#include "foundation/strings.h"
#include "net/platform/event_loop.h"
#include "trellisproto/messages.h"

namespace trellisnet {

namespace {

const char* kindText(const PeerToPeerConnection& link) {
  return link.isRelayed() ? "relayed" : "local";
}

}  // namespace

PeerConnectionManager::PeerConnectionManager(NetContext& context, PeerLinkEvents& events,
                                             AuthConnection& auth, Endpoint listenOn)
    : PeerConnectionManager(
          context, events,
          [&context, &auth](PeerConnectionManager& manager) {
            return std::make_unique<ServerControlChannel>(context, manager, auth);
          },
          nullptr, listenOn) {}

PeerConnectionManager::PeerConnectionManager(NetContext& context, PeerLinkEvents& events,
                                             ControlFactory control, LinkFactory links,
                                             Endpoint listenOn)
    : context_(context),
      events_(events),
      makeLink_(std::move(links)),
      listenOn_(listenOn),
      listenWatcher_([this](int events) { onListenSocket(events); }) {
  control_ = control(*this);
  acceptPauseTimer_ = context_.timers().createTimer([this] {
    if (!listener_.isOpen()) return;
    listenWatcher_.start(context_.eventLoop().loop(), listener_.descriptor(),
                         IoWatcher::kRead | IoWatcher::kWrite);
  });
  listenRetryTimer_ = context_.timers().createTimer([this] {
    if (listenWanted_ && !listener_.isOpen()) openListener();
  });
}

PeerConnectionManager::~PeerConnectionManager() { stop(); }

// --- Listener ---------------------------------------------------------------

void PeerConnectionManager::startListening() {
  // Anyone can seal with the all-zero key: without a real one there is
  // nobody to accept.
  if (!context_.hasLanKey()) {
    logError("TCP listener not started: no LAN key");
    return;
  }
  listenWanted_ = true;
  openListener();
}

void PeerConnectionManager::openListener() {
  closeListener();
  const bool opened = listener_.openTcp();
  if (!opened) logSystemError("Error creating socket", errno);
  if (!opened || !listener_.setReuseAddress() || !listener_.setNonBlocking() ||
      !listener_.bind(listenOn_.address, listenOn_.port) || !listener_.listen()) {
    // The failed step is logged; without a retry the device would stay
    // unreachable on the LAN until the next sign-in.
    listener_.close();
    listenRetryTimer_->arm(kListenRetrySeconds);
    return;
  }
  listenWatcher_.start(context_.eventLoop().loop(), listener_.descriptor(),
                       IoWatcher::kRead | IoWatcher::kWrite);
  logMessage("TCP socket listening");
}

void PeerConnectionManager::closeListener() {
  acceptPauseTimer_->stop();
  listenRetryTimer_->stop();
  if (!listener_.isOpen()) return;
  listenWatcher_.stop();
  listener_.close();
}

void PeerConnectionManager::stopListening() {
  listenWanted_ = false;
  closeListener();
}

bool PeerConnectionManager::listeningEndpoint(Endpoint& endpoint) const {
  return listener_.isOpen() && listener_.localEndpoint(endpoint);
}

void PeerConnectionManager::onListenSocket(int events) {
  if ((events & IoWatcher::kWrite) != 0) {
    logMessage("TCP listening socket ready for write signalled -> restart");
    openListener();
    return;
  }
  if ((events & IoWatcher::kRead) == 0) return;
  while (listener_.isOpen()) {
    Endpoint peer;
    bool wouldBlock = false;
    int error = 0;
    Socket socket = listener_.accept(peer, wouldBlock, error);
    if (!socket.isOpen()) {
      if (wouldBlock) return;
      if (error == EMFILE || error == ENFILE) {
        // A new listener would fail alike; the connections wait in the
        // backlog until descriptors are free again.
        logError("Out of file descriptors: accepting paused");
        listenWatcher_.stop();
        acceptPauseTimer_->arm(kAcceptPauseSeconds);
        return;
      }
      openListener();  // "Error on accept" is logged
      return;
    }
    logMessage("TCP connection accepted");
    onConnectionAccepted(std::move(socket), peer);
  }
}

bool PeerConnectionManager::makeRoomForAccepted(const Endpoint& peer) {
  const size_t fromAddress = static_cast<size_t>(std::count_if(
      accepted_.begin(), accepted_.end(),
      [&peer](const PeerToPeerConnection* link) { return link->remoteAddress() == peer.address; }));
  if (fromAddress >= kMaxPendingAcceptedPerAddress) {
    logMessage(formatString("Too many pending connections from %s -> closed",
                            peer.address.toString().c_str()));
    return false;
  }
  if (accepted_.size() < kMaxPendingAccepted) return true;
  const auto oldest =
      std::find_if(accepted_.begin(), accepted_.end(), [](const PeerToPeerConnection* link) {
        return link->state() == PeerLinkState::AWAITING_HANDSHAKE_INIT;
      });
  if (oldest == accepted_.end()) {
    logMessage("Too many pending connections -> closed");
    return false;
  }
  logMessage("Too many pending connections -> oldest one closed");
  connections_.at(*oldest)->close(false);
  return true;
}

void PeerConnectionManager::onConnectionAccepted(Socket&& socket, const Endpoint& peer) {
  if (!makeRoomForAccepted(peer)) return;  // the socket closes here
  PeerToPeerConnection& link = createLink();
  link.acceptSocket(std::move(socket), peer);
  accepted_.push_back(&link);
}

void PeerConnectionManager::eraseAccepted(const PeerToPeerConnection& link) {
  const auto it = std::find(accepted_.begin(), accepted_.end(), &link);
  if (it != accepted_.end()) accepted_.erase(it);
}

// --- Opening links ------------------------------------------------------------

PeerToPeerConnection& PeerConnectionManager::createLink() {
  std::unique_ptr<PeerToPeerConnection> link =
      makeLink_ ? makeLink_(*this)
                : std::make_unique<PeerToPeerConnection>(context_, *this, events_);
  PeerToPeerConnection* raw = link.get();
  connections_.emplace(raw, std::move(link));
  return *raw;
}

bool PeerConnectionManager::shouldConnect(const ClientId& peer, ConnectionType type) const {
  if (isOwnId(peer)) return false;
  switch (type) {
    case ConnectionType::LOCAL: {
      if (pendingLocal_.count(peer) != 0) return false;
      const PeerToPeerConnection* established = find(established_, peer);
      // A LAN link is wanted when the peer is reached only through the relay.
      return established == nullptr || established->isRelayed();
    }
    case ConnectionType::RELAYED:
      return pendingRelayed_.count(peer) == 0 && established_.count(peer) == 0;
  }
  throw std::logic_error("unexpected connection type");
}

void PeerConnectionManager::onPeerDiscovered(InternetAddress address, int32_t tcpPort,
                                             const ClientId& peer) {
  if (isOwnId(peer)) return;
  if (const PeerToPeerConnection* established = find(established_, peer)) {
    if (!established->isRelayed()) return;
  }
  const auto it = pendingLocal_.find(peer);
  if (it != pendingLocal_.end()) {
    const std::vector<PeerToPeerConnection*>& pending = it->second;
    // One link per address: the datagram's source is where the link goes,
    // and an announcement replayed from another address must not keep the
    // real one waiting behind its link.
    for (const PeerToPeerConnection* link : pending) {
      if (link->remoteAddress() == address) return;
    }
    if (pending.size() >= kMaxPendingLocalPerPeer) {
      const auto oldest = std::find_if(pending.begin(), pending.end(), [](const auto* link) {
        return link->state() == PeerLinkState::AWAITING_HANDSHAKE_INIT;
      });
      if (oldest == pending.end()) return;
      replace(**oldest, "Too many pending local connections -> oldest one closed");
    }
  }
  PeerToPeerConnection& link = createLink();
  link.connectLocal(address, tcpPort, peer);
  pendingLocal_[peer].push_back(&link);
}

bool PeerConnectionManager::firstTooLargeMessageFrom(const ClientId& peer) {
  if (tooLargeMessageSenders_.size() >= kMaxTooLargeMessageSenders &&
      tooLargeMessageSenders_.count(peer) == 0) {
    tooLargeMessageSenders_.clear();
  }
  return tooLargeMessageSenders_.insert(peer).second;
}

void PeerConnectionManager::onHandshakeCompleted(PeerToPeerConnection& link) {
  const auto it = pendingLocal_.find(link.peerId());
  if (it == pendingLocal_.end() ||
      std::find(it->second.begin(), it->second.end(), &link) == it->second.end()) {
    return;
  }
  // The first pending local link through its handshake wins; the others go
  // before this device sends its welcome on them, so the peer never hears
  // of them.
  const std::vector<PeerToPeerConnection*> others = it->second;
  for (PeerToPeerConnection* other : others) {
    if (other != &link) replace(*other, "Pending local connection not needed");
  }
}

bool PeerConnectionManager::erasePendingLocal(const PeerToPeerConnection& link) {
  const auto it = pendingLocal_.find(link.peerId());
  if (it == pendingLocal_.end()) return false;
  std::vector<PeerToPeerConnection*>& pending = it->second;
  const auto found = std::find(pending.begin(), pending.end(), &link);
  if (found == pending.end()) return false;
  pending.erase(found);
  if (pending.empty()) pendingLocal_.erase(it);
  return true;
}

void PeerConnectionManager::connectRelayedTo(const ClientId& peer) {
  // A relayed link opens with the control connection's ticket: without one
  // it would present zeros and be refused.
  if (!relayReady()) {
    waitingForTicket_.insert(peer);
    return;
  }
  if (waitForRoom(peer)) return;
  PeerToPeerConnection& link = createLink();
  link.connectRelayed(peer);
  pendingRelayed_.emplace(peer, &link);
}

bool PeerConnectionManager::waitForRoom(const ClientId& peer) {
  // Peers that waited go first, except for the one being let in now.
  const bool aheadInLine = !waitingForRoom_.empty() && !openingWaiting_;
  if (pendingRelayed_.size() < kMaxPendingRelayed && !aheadInLine) return false;
  if (waitingForRoomSet_.insert(peer).second) waitingForRoom_.push_back(peer);
  return true;
}

void PeerConnectionManager::stopWaitingForRoom(const ClientId& peer) {
  if (waitingForRoomSet_.erase(peer) == 0) return;
  waitingForRoom_.erase(std::find(waitingForRoom_.begin(), waitingForRoom_.end(), peer));
}

void PeerConnectionManager::openWaitingRelayed() {
  if (openingWaiting_) return;
  openingWaiting_ = true;
  while (!waitingForRoom_.empty() && pendingRelayed_.size() < kMaxPendingRelayed && relayReady()) {
    const ClientId peer = waitingForRoom_.front();
    waitingForRoom_.pop_front();
    waitingForRoomSet_.erase(peer);
    if (dormant_.count(peer) != 0) {
      reconnectDormant(peer);
    } else if (shouldConnect(peer, ConnectionType::RELAYED)) {
      connectRelayedTo(peer);
    }
  }
  openingWaiting_ = false;
}

void PeerConnectionManager::reconnectDormant(const ClientId& peer) {
  PeerToPeerConnection* link = find(dormant_, peer);
  if (link == nullptr) throw std::out_of_range("invalid unordered_map<K, T> key");
  if (!relayReady()) {
    waitingForTicket_.insert(peer);
    return;
  }
  if (pendingRelayed_.count(peer) == 0 && waitForRoom(peer)) return;
  // The parked link stands for the peer: another relayed link still in its
  // handshake gives way, so the reopened one stands in the table.
  if (PeerToPeerConnection* other = find(pendingRelayed_, peer)) {
    replace(*other, "Reopened dormant connection replaces pending relayed connection");
  }
  link->setReactivating(true);
  link->connectRelayed(peer);
  pendingRelayed_.emplace(peer, link);
  dormant_.erase(peer);
}

// --- Control server notifications ----------------------------------------------

void PeerConnectionManager::onClientConnected(const ClientId& peer) {
  serverAnnounced_.insert(peer);
  // A parked link counts as connected: the server lists a peer again when a
  // device opened a new control connection before the old one was seen to
  // die, and the peer is still reached through the parked link, which the
  // next send or relay request reopens.
  if (isOwnId(peer) || pendingRelayed_.count(peer) != 0 || established_.count(peer) != 0 ||
      dormant_.count(peer) != 0) {
    return;
  }
  connectRelayedTo(peer);
}

void PeerConnectionManager::onClientDisconnected(const ClientId& peer) {
  serverAnnounced_.erase(peer);
  waitingForTicket_.erase(peer);
  stopWaitingForRoom(peer);
  dropDormant(peer);
  if (PeerToPeerConnection* link = find(pendingRelayed_, peer)) link->close(false);
}

void PeerConnectionManager::onRelayedConnectionRequest(const ClientId& peer) {
  logMessage("Relayed conn notification received");
  if (!isOwnId(peer) && pendingRelayed_.count(peer) == 0 && established_.count(peer) == 0) {
    if (dormant_.count(peer) != 0) {
      logMessage("Relayed conn notification received -> connecting dormant conn");
      reconnectDormant(peer);
    } else {
      logMessage("Relayed conn notification received -> connecting");
      connectRelayedTo(peer);
    }
    return;
  }
  if (PeerToPeerConnection* link = find(established_, peer)) {
    logMessage("Relayed conn notification received but active conn exists -> pinging");
    link->pingIfIdle();
  } else {
    logMessage("Relayed conn notification received but pending conn exists");
  }
}

void PeerConnectionManager::closeAll() {
  const auto announced = serverAnnounced_;
  for (const ClientId& peer : announced) {
    serverAnnounced_.erase(peer);
    dropDormant(peer);
    if (PeerToPeerConnection* link = find(pendingRelayed_, peer)) link->close(false);
  }
  waitingForTicket_.clear();
  waitingForRoom_.clear();
  waitingForRoomSet_.clear();
}

void PeerConnectionManager::onRelayTicket() {
  openWaitingRelayed();
  const auto waiting = std::move(waitingForTicket_);
  waitingForTicket_.clear();
  for (const ClientId& peer : waiting) {
    if (dormant_.count(peer) != 0) {
      reconnectDormant(peer);
    } else if (pendingRelayed_.count(peer) == 0 && established_.count(peer) == 0) {
      connectRelayedTo(peer);
    }
  }
}

// --- Welcome ------------------------------------------------------------------

bool PeerConnectionManager::takeFromWaitingTable(PeerToPeerConnection& link) {
  if (erasePendingLocal(link) || eraseIfSame(pendingRelayed_, link) ||
      eraseIfSame(dormant_, link)) {
    return true;
  }
  if (!isAccepted(&link)) return false;
  eraseAccepted(link);
  return true;
}

PeerToPeerConnection* PeerConnectionManager::simultaneousLocalLink(
    const PeerToPeerConnection& link) const {
  const ClientId& peer = link.peerId();
  auto pastHandshake = [&link](const PeerToPeerConnection* other) {
    return other != nullptr && other != &link && !other->isRelayed() &&
           other->state() == PeerLinkState::ESTABLISHED;
  };
  // A twin still in its handshake counts once its TCP connection is up: the
  // other end may already be past the handshake on it, and would keep it by
  // the rule below while this end replaced it, so both links would go. A
  // pending link whose connect has not completed is stale and is replaced.
  auto liveTwin = [&](const PeerToPeerConnection* other) {
    return pastHandshake(other) ||
           (other != nullptr && other != &link && !other->isRelayed() && other->isTcpConnected());
  };
  // A pending local link counts only once the peer's Init arrived on it: a
  // link to an address a replayed announcement gave reaches no peer.
  auto initArrived = [&](const PeerToPeerConnection* other) {
    return other != &link && (other->state() == PeerLinkState::AWAITING_HANDSHAKE_CONFIRM ||
                              other->state() == PeerLinkState::ESTABLISHED);
  };
  if (const auto it = pendingLocal_.find(peer); it != pendingLocal_.end()) {
    for (PeerToPeerConnection* other : it->second) {
      if (initArrived(other)) return other;
    }
  }
  for (const PeerToPeerConnection* other : accepted_) {
    if (other->peerId() == peer && liveTwin(other)) {
      return connections_.at(other).get();
    }
  }
  PeerToPeerConnection* other = find(established_, peer);
  if (pastHandshake(other) &&
      context_.timers().now() - other->establishedSince() < kSimultaneousConnectSeconds) {
    return other;
  }
  return nullptr;
}

void PeerConnectionManager::replace(PeerToPeerConnection& old, const char* line) {
  logMessage(line);
  onConnectionClosed(old, true);
  old.close(false);
}

void PeerConnectionManager::replaceLocalRivals(PeerToPeerConnection& link) {
  const ClientId& peer = link.peerId();
  while (PeerToPeerConnection* old = pendingLocalLink(peer)) {
    replace(*old, "New connection replaces stale pending connection");
  }
  if (PeerToPeerConnection* old = find(pendingRelayed_, peer)) {
    replace(*old, "New connection replaces stale pending relayed connection");
  }
  if (dormant_.count(peer) != 0) {
    logMessage("New connection replaces stale dormant relayed connection");
    dropDormant(peer);
  }
  if (PeerToPeerConnection* old = find(established_, peer)) {
    replace(*old, "New connection replaces stale existing connection");
  }
}

bool PeerConnectionManager::onConnectionEstablished(PeerToPeerConnection& link,
                                                    const std::string& info1,
                                                    const std::string& info2, bool workstation,
                                                    bool mobileInternet, bool& announce) {
  announce = true;
  if (!takeFromWaitingTable(link)) {
    // A second welcome on the same link: the peer's doing, not ours.
    announce = false;
    logError("Connection not found in pending conns");
    return false;
  }
  const ClientId peer = link.peerId();
  if (link.isRelayed()) {
    if (established_.count(peer) != 0) {
      logMessage(
          formatString("Established relay connection not needed: %s", link.peerName().c_str()));
      announce = false;
      // The peer is reached through the link it has; nobody is to hear that
      // it left.
      link.setReactivating(false);
      link.close(false);
      return true;
    }
    if (link.reactivating()) {
      logMessage(formatString("Dormant conn -> active: %s", link.peerName().c_str()));
      announce = false;
      link.setReactivating(false);
    }
  } else {
    // Two devices that find each other at once each open a link and accept
    // the other's. Both ends keep the one whose TCP connect came from the
    // smaller id, so neither keeps the link the other closes.
    if (const PeerToPeerConnection* rival = simultaneousLocalLink(link)) {
      const ClientId own = context_.ownClientId();
      auto connector = [&own](const PeerToPeerConnection& l) {
        return l.isClientSide() ? own : l.peerId();
      };
      if (connector(*rival) < connector(link)) {
        logMessage(formatString("Established local connection not needed: %s", info1.c_str()));
        announce = false;
        onConnectionClosed(link, true);
        link.close(false);
        return true;
      }
    }
    replaceLocalRivals(link);
  }
  established_.emplace(peer, &link);
  link.setEstablishedSince(context_.timers().now());
  link.setPeerName(info1);
  link.setWorkstation(workstation);
  // The host is asked only when the peer's own answer does not settle it.
  const bool eitherMobile = mobileInternet || context_.isOnMobileInternet();
  link.setMobile(link.isRelayed() && eitherMobile);
  link.setLocalMobile(!link.isRelayed() && eitherMobile);
  if (announce) {
    logMessage(formatString("Notifying net service of new conn %s %s (%s)", info1.c_str(),
                            info2.c_str(), kindText(link)));
    events_.notifyNewConnection(link, info1, info2, workstation);
  }
  logMessage(formatString("Connection fully established to %s %s (%s)", info1.c_str(),
                          info2.c_str(), kindText(link)));
  openWaitingRelayed();
  return true;
}

// --- Closing ------------------------------------------------------------------

void PeerConnectionManager::reportGone(PeerToPeerConnection& link, const char* line) {
  // The files requested over the link will not come any more.
  context_.forgetExpectedFiles(link.peerId());
  events_.postToSync(
      OutgoingMessage(link.peerId(), trellisproto::MSG_SYNC_LAYER_GOODBYE,
                      std::make_unique<trellisproto::proto::SyncLayerGoodbyeMessage>()));
  logMessage(formatString(line, link.peerName().c_str(), kindText(link)));
  events_.notifyConnectionClosed(link);
}

void PeerConnectionManager::onConnectionClosed(PeerToPeerConnection& link, bool replaced) {
  const ClientId peer = link.peerId();
  erasePendingLocal(link);
  const bool wasEstablished = eraseIfSame(established_, link);
  eraseIfSame(pendingRelayed_, link);
  eraseAccepted(link);
  if (connections_.count(&link) == 0) return;  // handed over for deletion already

  const bool announced = serverAnnounced_.count(peer) != 0;
  if (!replaced && link.isRelayed() && wasEstablished && announced && link.isDormancyCandidate()) {
    logMessage(
        formatString("Inactive relayed connection becomes dormant (inactive for %0.3f seconds)",
                     link.idleSeconds()));
    dormant_.emplace(peer, &link);
    return;
  }

  const bool reconnect = !replaced && announced && shouldConnect(peer, ConnectionType::RELAYED) &&
                         pendingRelayed_.count(peer) == 0;
  // Without a free slot (or with peers waiting for one) the reconnect joins
  // the back of the wait.
  const bool room = pendingRelayed_.size() < kMaxPendingRelayed && waitingForRoom_.empty();
  const bool reopenHere = reconnect && dormant_.count(peer) == 0 && relayReady() && room;
  // A reactivated link stands for a peer that was never reported gone: it
  // is reported now unless this very object goes on standing for it.
  if (wasEstablished || (link.reactivating() && !reopenHere)) {
    link.setReactivating(false);
    reportGone(link, "Notifying net service of closed conn %s (%s)");
  }
  if (reconnect) {
    if (dormant_.count(peer) != 0) {
      logMessage("Reconnecting relayed connection after some connection died");
      reconnectDormant(peer);
    } else if (reopenHere) {
      logMessage("Establishing relayed connection after some connection died");
      link.connectRelayed(peer);
      pendingRelayed_.emplace(peer, &link);
      return;
    } else if (!relayReady()) {
      waitingForTicket_.insert(peer);
    } else {
      waitForRoom(peer);
    }
  }
  deleteLater(link);
  openWaitingRelayed();
}

void PeerConnectionManager::deleteLater(PeerToPeerConnection& link) {
  auto it = connections_.find(&link);
  closedConnections_.push_back(std::move(it->second));
  connections_.erase(it);
  if (closedConnections_.size() != 1) return;
  std::weak_ptr<int> alive = alive_;
  context_.eventLoop().post([this, alive] {
    if (alive.expired()) return;
    const auto doomed = std::move(closedConnections_);
    closedConnections_.clear();
  });
}

void PeerConnectionManager::dropDormant(const ClientId& peer) {
  PeerToPeerConnection* link = find(dormant_, peer);
  if (link == nullptr) return;
  reportGone(*link, "Notifying net service of disconnected relayed client %s (%s)");
  dormant_.erase(peer);
  connections_.erase(link);  // parked links are closed and in no call chain
}

// --- Sending ------------------------------------------------------------------

void PeerConnectionManager::sendToPeer(OutgoingMessage&& message) {
  const ClientId peer = message.peer;
  if (PeerToPeerConnection* link = find(established_, peer)) {
    link->send(std::move(message));
    return;
  }
  if (PeerToPeerConnection* link = find(dormant_, peer)) {
    // Held back until the reopened link's handshake is done.
    reconnectDormant(peer);
    link->send(std::move(message));
    return;
  }
  if (PeerToPeerConnection* link = find(pendingRelayed_, peer)) {
    link->send(std::move(message));
    return;
  }
  logError("Connection not found - can not send packet");
  dropRegistration(message);
}

void PeerConnectionManager::dropRegistration(const OutgoingMessage& message) {
  if (message.type != trellisproto::MSG_REQUEST_FILE_TRANSFER) return;
  // The file registered for this request will not come: left, the
  // registration would stand for the next request of the file, on the
  // next link, with its old size.
  const auto* request =
      dynamic_cast<const trellisproto::proto::RequestFileTransferMessage*>(message.message.get());
  if (request != nullptr) context_.dropExpectedFile(message.peer, request->file_id());
}

void PeerConnectionManager::pingIdleConnections() {
  std::vector<PeerToPeerConnection*> links;
  for (const auto& [peer, link] : established_) links.push_back(link);
  for (PeerToPeerConnection* link : links) link->pingIfIdle();
}

void PeerConnectionManager::sendUserActive() {
  if (!control_->relayReady()) return;
  control_->pingIfIdle();
  control_->send(OutgoingMessage(ClientId{}, trellisproto::MSG_USER_ACTIVE,
                                 std::make_unique<trellisproto::proto::EmptyMessage>()));
}

void PeerConnectionManager::stop() {
  stopListening();
  waitingForTicket_.clear();
  waitingForRoom_.clear();
  waitingForRoomSet_.clear();
  control_->stop();
  // What a control connection that was never active could not end.
  if (!serverAnnounced_.empty()) closeAll();
  while (!dormant_.empty()) dropDormant(dormant_.begin()->first);
  while (!connections_.empty()) {
    PeerToPeerConnection* link = connections_.begin()->second.get();
    link->close(false);
    // A link that was not active told nobody; it leaves all the same.
    if (connections_.count(link) != 0) onConnectionClosed(*link, false);
  }
}

// --- Tables -------------------------------------------------------------------

PeerToPeerConnection* PeerConnectionManager::find(const LinkTable& table, const ClientId& peer) {
  const auto it = table.find(peer);
  return it == table.end() ? nullptr : it->second;
}

bool PeerConnectionManager::eraseIfSame(LinkTable& table, const PeerToPeerConnection& link) {
  const auto it = table.find(link.peerId());
  if (it == table.end() || it->second != &link) return false;
  table.erase(it);
  return true;
}

std::string PeerConnectionManager::checkTables() const {
  std::unordered_map<const PeerToPeerConnection*, int> places;
  for (const PeerToPeerConnection* link : accepted_) ++places[link];
  for (const auto& [peer, pending] : pendingLocal_) {
    if (pending.empty()) return "a peer has an empty list of pending local links";
    for (const PeerToPeerConnection* link : pending) {
      if (link->peerId() != peer) return "a link stands under another peer's id";
      ++places[link];
    }
  }
  for (const LinkTable* table : {&pendingRelayed_, &established_, &dormant_}) {
    for (const auto& [peer, link] : *table) {
      if (link->peerId() != peer) return "a link stands under another peer's id";
      ++places[link];
    }
  }
  for (const auto& [link, owned] : connections_) {
    const auto it = places.find(link);
    if (it == places.end()) return "a live link stands in no table";
    if (it->second != 1) return "a live link stands in several tables";
  }
  for (const auto& [link, count] : places) {
    if (connections_.count(link) == 0) return "a table holds a link that is not live";
  }
  return {};
}

PeerToPeerConnection* PeerConnectionManager::establishedLink(const ClientId& peer) const {
  return find(established_, peer);
}
PeerToPeerConnection* PeerConnectionManager::pendingLocalLink(const ClientId& peer) const {
  const auto it = pendingLocal_.find(peer);
  return it == pendingLocal_.end() ? nullptr : it->second.front();
}
std::vector<PeerToPeerConnection*> PeerConnectionManager::pendingLocalLinks(
    const ClientId& peer) const {
  const auto it = pendingLocal_.find(peer);
  return it == pendingLocal_.end() ? std::vector<PeerToPeerConnection*>{} : it->second;
}
PeerToPeerConnection* PeerConnectionManager::pendingRelayedLink(const ClientId& peer) const {
  return find(pendingRelayed_, peer);
}
PeerToPeerConnection* PeerConnectionManager::dormantLink(const ClientId& peer) const {
  return find(dormant_, peer);
}

}  // namespace trellisnet
