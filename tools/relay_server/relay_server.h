// RelayServer: a test control and relay server, the stand-in for the outside
// party that keeps the clients of an account in touch and relays their
// links.
//
// It seals and opens frames with the independent test codec
// (tests/frame_codec/frame_codec.h). A connection is one of two kinds, told apart
// by its first frame:
//  - A control connection opens with the ticket the authentication server
//    issued (server_common/relay_ticket.h), which names the account, the
//    client, the session key and the nonce prefixes. The client then gets
//    its relay ticket (5001) and the list of the account's other connected
//    clients (5002); those clients get 5002 naming it, and 5005 naming it
//    when it leaves. Pings are answered; the client's packets are recorded.
//  - A relayed link opens with the 88-byte unsealed ticket frame (5001 and
//    the 32-byte relay ticket of a control connection), then a 5004 sealed
//    with that connection's session key naming the peer. A link A->B is
//    paired with a waiting link B->A; when none waits, B is asked for one
//    with 5006 naming A. Paired links have every later byte forwarded
//    unchanged, both ways, until either side ends.
// Tests script other packets through sendToClient and drops through
// dropClient. No key or ticket is logged.
//
// Threads: one accepting thread and one or two threads per connection;
// every public call may come from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_common/relay_ticket.h"
#include "server_common/server_socket.h"

namespace testserver {

enum class RelayServerMode {
  Normal,               // "normal": 5001, then 5002
  ClientsBeforeTicket,  // "clients-before-ticket": 5002, then 5001
};

// The mode of a name above; false for another name.
bool parseRelayServerMode(const std::string& name, RelayServerMode& mode);

struct RelayServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: chosen by the system
  RelayServerMode mode = RelayServerMode::Normal;
  // Prints "<printPrefix>user-active <CLIENTID>" (32 uppercase hexadecimal
  // digits) on standard output for every user-active message (5007) a
  // client sends; nothing when empty.
  std::string printPrefix;
};

// A sealed packet a client sent on its control connection.
struct ControlPacket {
  uint64_t counter = 0;
  Bytes payload;  // type and body
};

class RelayServer {
 public:
  explicit RelayServer(RelayServerOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds and starts accepting; false with `error` set when it cannot bind.
  bool start(std::string& error);
  int port() const;
  // Ends every connection and joins every thread.
  void stop();
  void setMode(RelayServerMode mode);

  // Clients with an open control connection, in order of arrival.
  std::vector<Id16> controlClients() const;
  bool isConnected(const Id16& client) const;
  // Seals one packet (type and body, or anything) onto the client's control
  // connection; false when it has none.
  bool sendToClient(const Id16& client, const Bytes& payload);
  // Ends the client's control connection (it is told nothing more).
  bool dropClient(const Id16& client);
  void dropAllClients();

  // The first frame of the client's latest control connection, as received.
  Bytes firstFrameOf(const Id16& client) const;
  // The packets of the client's control connections, in order.
  std::vector<ControlPacket> packetsFrom(const Id16& client) const;
  // The relay ticket issued to the client on its latest connection.
  std::array<uint8_t, 32> relayTicketOf(const Id16& client) const;
  size_t splicedLinks() const;
  // Frames that broke the protocol (bad seal, ticket, nonce or layout).
  size_t protocolErrors() const;
  // Waits (with a fail-safe limit) until the condition holds.
  bool waitUntil(const std::function<bool(const RelayServer&)>& condition) const;

 private:
  struct Control;
  struct Link;

  void serve(const std::shared_ptr<Stream>& stream);
  void serveControl(const std::shared_ptr<Stream>& stream, const Bytes& ticketFrame);
  void serveLink(const std::shared_ptr<Stream>& stream, const Bytes& openingFrame);
  void splice(const std::shared_ptr<Stream>& from, const std::shared_ptr<Stream>& to);
  // Other control connections of the account, under mutex_.
  std::vector<std::shared_ptr<Control>> othersOf(const Control& control) const;
  std::shared_ptr<Control> find(const Id16& client) const;
  void recordError();

  const RelayServerOptions options_;
  Acceptor acceptor_;

  mutable std::mutex mutex_;  // guards everything below
  mutable ChangeSignal changes_;
  RelayServerMode mode_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Control>> controls_;  // open, in order of arrival
  std::map<Id16, Bytes> firstFrames_;
  std::map<Id16, std::vector<ControlPacket>> packets_;
  std::map<Id16, std::array<uint8_t, 32>> relayTickets_;
  std::map<std::pair<Id16, Id16>, std::shared_ptr<Link>> waitingLinks_;  // (requester, target)
  size_t splicedLinks_ = 0;
  size_t protocolErrors_ = 0;
};

}  // namespace testserver
