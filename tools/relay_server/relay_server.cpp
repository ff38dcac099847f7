#include "relay_server/relay_server.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "frame_codec.h"
#include "trellisproto/messages.h"

namespace testserver {

namespace proto = trellisproto::proto;
using testnet::getBigEndian;
using testnet::payloadType;
using testnet::typedPayload;

namespace {

constexpr uint64_t kControlProtocolId = 0xB067B21F505660D1ull;
constexpr uint64_t kRelayTicketProtocolId = 0x1D4C520C71C230F8ull;
constexpr size_t kMaxClientPayload = 65536;
constexpr size_t kRelayOpeningFrameBytes = 88;  // the unsealed ticket frame of a relayed link
constexpr size_t kRelayTicketBytes = 32;

constexpr uint32_t kPing = 100;
constexpr uint32_t kPong = 101;
constexpr uint32_t kSlaveConnectionTicket = 5001;
constexpr uint32_t kClientsConnected = 5002;
constexpr uint32_t kSlaveConnectionRequest = 5004;
constexpr uint32_t kClientsDisconnected = 5005;
constexpr uint32_t kRelayConnectionRequest = 5006;
constexpr uint32_t kUserActive = 5007;

// How long a relayed link waits for its peer's link.
constexpr auto kPairingWait = std::chrono::seconds(60);

std::string raw(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes clientsPayload(uint32_t type, const std::vector<Id16>& clients) {
  proto::ConnectedClientsMessage message;
  for (const Id16& client : clients) {
    message.add_clients()->set_client_id(raw(client.data(), client.size()));
  }
  return typedPayload(type, bytesOf(message.SerializeAsString()));
}

bool allZero(const uint8_t* data, size_t size) {
  return std::all_of(data, data + size, [](uint8_t b) { return b == 0; });
}

}  // namespace

bool parseRelayServerMode(const std::string& name, RelayServerMode& mode) {
  if (name == "normal") {
    mode = RelayServerMode::Normal;
    return true;
  }
  if (name == "clients-before-ticket") {
    mode = RelayServerMode::ClientsBeforeTicket;
    return true;
  }
  return false;
}

struct RelayServer::Control {
  RelayGrant grant;
  std::shared_ptr<Stream> stream;
  std::array<uint8_t, kRelayTicketBytes> relayTicket{};
  std::mutex sendMutex;  // one sealed frame at a time, counters in order
  uint64_t serverCounter = 1;

  bool send(const Bytes& payload) {
    std::lock_guard<std::mutex> lock(sendMutex);
    return stream->writeAll(
        testnet::sealFrame(kControlProtocolId, grant.sessionKey,
                           testnet::nonceOf(grant.serverNoncePrefix, serverCounter++), payload));
  }
};

struct RelayServer::Link {
  std::shared_ptr<Stream> stream;
  std::shared_ptr<Stream> partner;  // set when paired
  bool paired = false;
  bool abandoned = false;  // replaced by a newer link of the same pair
};

RelayServer::RelayServer(RelayServerOptions options) : options_(std::move(options)) {
  mode_ = options_.mode;
}

RelayServer::~RelayServer() { stop(); }

bool RelayServer::start(std::string& error) {
  return acceptor_.start(
      options_.address, options_.port,
      [this](const std::shared_ptr<Stream>& stream) { serve(stream); }, error);
}

int RelayServer::port() const { return acceptor_.port(); }

void RelayServer::stop() {
  {
    // Links waiting for their peer give up.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changes_.bump();
  }
  changes_.notify();
  acceptor_.stop();
}

void RelayServer::setMode(RelayServerMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

void RelayServer::serve(const std::shared_ptr<Stream>& stream) {
  Bytes frame;
  if (!readFrame(*stream, frame, kMaxClientPayload)) return;
  if (getBigEndian(frame.data(), 8) == kRelayTicketProtocolId) {
    serveLink(stream, frame);
  } else {
    serveControl(stream, frame);
  }
}

void RelayServer::serveControl(const std::shared_ptr<Stream>& stream, const Bytes& ticketFrame) {
  auto control = std::make_shared<Control>();
  if (!openRelayTicket(ticketFrame, control->grant)) return recordError();
  control->stream = stream;
  randombytes_buf(control->relayTicket.data(), control->relayTicket.size());
  const Id16 id = control->grant.clientId;

  std::vector<std::shared_ptr<Control>> others;
  RelayServerMode mode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    controls_.push_back(control);
    firstFrames_[id] = ticketFrame;
    relayTickets_[id] = control->relayTicket;
    others = othersOf(*control);
    mode = mode_;
    changes_.bump();
  }
  changes_.notify();

  proto::SlaveConnectionTicket ticket;
  ticket.set_ticket_part_1(raw(control->relayTicket.data(), 16));
  ticket.set_ticket_part_2(raw(control->relayTicket.data() + 16, 16));
  const Bytes ticketPayload =
      typedPayload(kSlaveConnectionTicket, bytesOf(ticket.SerializeAsString()));
  std::vector<Id16> otherIds;
  for (const auto& other : others) otherIds.push_back(other->grant.clientId);
  const Bytes listPayload = clientsPayload(kClientsConnected, otherIds);
  if (mode == RelayServerMode::ClientsBeforeTicket) {
    control->send(listPayload);
    control->send(ticketPayload);
  } else {
    control->send(ticketPayload);
    control->send(listPayload);
  }
  for (const auto& other : others) other->send(clientsPayload(kClientsConnected, {id}));

  uint64_t lastCounter = 0;
  for (;;) {
    Bytes frame;
    if (!readFrame(*stream, frame, kMaxClientPayload)) break;
    testnet::OpenedFrame opened;
    if (!testnet::openFrame(frame, control->grant.sessionKey, opened) ||
        opened.identifier != kControlProtocolId ||
        std::memcmp(opened.nonce.data(), control->grant.clientNoncePrefix.data(), 16) != 0 ||
        getBigEndian(opened.nonce.data() + 16, 8) <= lastCounter) {
      recordError();
      break;
    }
    lastCounter = getBigEndian(opened.nonce.data() + 16, 8);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      packets_[id].push_back({lastCounter, opened.payload});
      changes_.bump();
    }
    changes_.notify();
    if (payloadType(opened.payload) == kPing) control->send(typedPayload(kPong));
    if (payloadType(opened.payload) == kUserActive && !options_.printPrefix.empty()) {
      std::string client = hexOf(id.data(), id.size());
      for (char& c : client) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::printf("%suser-active %s\n", options_.printPrefix.c_str(), client.c_str());
      std::fflush(stdout);
    }
  }
  stream->shutdown();

  bool stillConnected = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(controls_, control);
    stillConnected = find(id) != nullptr;  // a newer connection of the same client
    others = othersOf(*control);
    changes_.bump();
  }
  changes_.notify();
  if (!stillConnected) {
    for (const auto& other : others) other->send(clientsPayload(kClientsDisconnected, {id}));
  }
}

void RelayServer::serveLink(const std::shared_ptr<Stream>& stream, const Bytes& openingFrame) {
  // Identifier, L = 52, a zero nonce, then in the clear 5001 and the relay
  // ticket, then 16 zero bytes.
  const uint8_t* f = openingFrame.data();
  if (openingFrame.size() != kRelayOpeningFrameBytes || getBigEndian(f + 8, 4) != 52 ||
      !allZero(f + 12, 24) || getBigEndian(f + 36, 4) != kSlaveConnectionTicket ||
      !allZero(f + 72, 16)) {
    return recordError();
  }
  std::array<uint8_t, kRelayTicketBytes> relayTicket;
  std::memcpy(relayTicket.data(), f + 40, relayTicket.size());
  std::shared_ptr<Control> requester;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = controls_.rbegin(); it != controls_.rend() && !requester; ++it) {
      if ((*it)->relayTicket == relayTicket) requester = *it;
    }
  }
  if (!requester) return recordError();

  Bytes frame;
  testnet::OpenedFrame opened;
  if (!readFrame(*stream, frame, kMaxClientPayload) ||
      !testnet::openFrame(frame, requester->grant.sessionKey, opened) ||
      opened.identifier != kControlProtocolId ||
      payloadType(opened.payload) != kSlaveConnectionRequest) {
    return recordError();
  }
  proto::SlaveConnectionRequest request;
  Id16 targetId{};
  if (!request.ParseFromArray(opened.payload.data() + 4,
                              static_cast<int>(opened.payload.size() - 4)) ||
      request.peer_client_id().size() != targetId.size()) {
    return recordError();
  }
  std::memcpy(targetId.data(), request.peer_client_id().data(), targetId.size());
  const Id16 requesterId = requester->grant.clientId;

  auto link = std::make_shared<Link>();
  link->stream = stream;
  std::shared_ptr<Link> partner;
  std::shared_ptr<Control> target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = find(targetId);
    if (!target || target->grant.accountId != requester->grant.accountId ||
        targetId == requesterId) {
      target = nullptr;
    } else if (auto waiting = waitingLinks_.find({targetId, requesterId});
               waiting != waitingLinks_.end()) {
      partner = waiting->second;
      waitingLinks_.erase(waiting);
      partner->partner = stream;
      partner->paired = true;
      ++splicedLinks_;
    } else {
      std::shared_ptr<Link>& slot = waitingLinks_[{requesterId, targetId}];
      if (slot) slot->abandoned = true;
      slot = link;
    }
    changes_.bump();
  }
  changes_.notify();
  if (!target) return recordError();
  if (partner) {
    splice(stream, partner->stream);
    return;
  }

  target->send(clientsPayload(kRelayConnectionRequest, {requesterId}));
  std::shared_ptr<Stream> partnerStream;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changes_.condition().wait_for(lock, kPairingWait,
                                  [&] { return link->paired || link->abandoned || stopping_; });
    if (!link->paired) {
      auto slot = waitingLinks_.find({requesterId, targetId});
      if (slot != waitingLinks_.end() && slot->second == link) waitingLinks_.erase(slot);
      return;
    }
    partnerStream = link->partner;
  }
  splice(stream, partnerStream);
}

void RelayServer::splice(const std::shared_ptr<Stream>& from, const std::shared_ptr<Stream>& to) {
  uint8_t buffer[16384];
  for (;;) {
    const size_t n = from->readSome(buffer, sizeof buffer);
    if (n == 0 || !to->writeAll(buffer, n)) break;
  }
  // Either side's end ends the pair: the other direction's read returns.
  from->shutdown();
  to->shutdown();
}

std::vector<std::shared_ptr<RelayServer::Control>> RelayServer::othersOf(
    const Control& control) const {
  std::vector<std::shared_ptr<Control>> others;
  for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
    const Control& other = **it;
    if (other.grant.accountId != control.grant.accountId ||
        other.grant.clientId == control.grant.clientId) {
      continue;
    }
    // A client connected twice (a reconnection not yet noticed) counts once,
    // by its latest connection.
    const bool seen = std::any_of(others.begin(), others.end(), [&](const auto& o) {
      return o->grant.clientId == other.grant.clientId;
    });
    if (!seen) others.push_back(*it);
  }
  std::reverse(others.begin(), others.end());
  return others;
}

std::shared_ptr<RelayServer::Control> RelayServer::find(const Id16& client) const {
  for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
    if ((*it)->grant.clientId == client) return *it;
  }
  return nullptr;
}

std::vector<Id16> RelayServer::controlClients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Id16> clients;
  for (const auto& control : controls_) {
    if (std::find(clients.begin(), clients.end(), control->grant.clientId) == clients.end()) {
      clients.push_back(control->grant.clientId);
    }
  }
  return clients;
}

bool RelayServer::isConnected(const Id16& client) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return find(client) != nullptr;
}

bool RelayServer::sendToClient(const Id16& client, const Bytes& payload) {
  std::shared_ptr<Control> control;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    control = find(client);
  }
  return control && control->send(payload);
}

bool RelayServer::dropClient(const Id16& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<Control> control = find(client);
  if (control) control->stream->shutdown();
  return control != nullptr;
}

void RelayServer::dropAllClients() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& control : controls_) control->stream->shutdown();
}

Bytes RelayServer::firstFrameOf(const Id16& client) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = firstFrames_.find(client);
  return found == firstFrames_.end() ? Bytes() : found->second;
}

std::vector<ControlPacket> RelayServer::packetsFrom(const Id16& client) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = packets_.find(client);
  return found == packets_.end() ? std::vector<ControlPacket>() : found->second;
}

std::array<uint8_t, 32> RelayServer::relayTicketOf(const Id16& client) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = relayTickets_.find(client);
  return found == relayTickets_.end() ? std::array<uint8_t, 32>{} : found->second;
}

size_t RelayServer::splicedLinks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return splicedLinks_;
}

size_t RelayServer::protocolErrors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return protocolErrors_;
}

void RelayServer::recordError() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++protocolErrors_;
    changes_.bump();
  }
  changes_.notify();
}

bool RelayServer::waitUntil(const std::function<bool(const RelayServer&)>& condition) const {
  return changes_.waitUntil(mutex_, [&] { return condition(*this); });
}

}  // namespace testserver
