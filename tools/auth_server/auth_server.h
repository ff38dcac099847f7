// AuthServer: a test authentication server, the stand-in for the outside
// party that signs users up and in.
//
// It speaks the server side of the authentication protocol, sealing and
// opening frames with the independent test codec (tests/frame_codec/frame_codec.h):
// the client's init (8105, sealed with the handshake key setting), a
// 16-byte challenge (8001), the client's request (8106, 8107, 8108) and the
// answer. Accounts live in memory:
//  - sign-up of a new e-mail: 8002 with already_registered false; again with
//    the same password hash: 8002 with it true; with another hash: 8003
//    reason 1;
//  - sign-in (8107 with the hash, 8108 with the account key) of an unknown
//    e-mail: 8005 reason 2; a wrong hash or key: 8005 reason 1.
// Every success carries fresh relay information for the relay server given
// in the options (see server_common/relay_ticket.h). A mode scripts one
// failure instead (see AuthServerMode). No key, hash or challenge is logged.
//
// Threads: one accepting thread and one thread per connection; every public
// call may come from any thread.
#pragma once

#include <array>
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

enum class AuthServerMode {
  Normal,               // "normal"
  CloseAfterChallenge,  // "close-after-challenge": closes once the challenge is out
  ShortChallenge,       // "short-challenge": a 15-byte challenge
  Silent,               // "silent": reads the init, then never answers
  PingBeforeChallenge,  // "ping-first": a ping (and its pong) before the challenge
  ProtocolMismatch,     // "protocol-mismatch": 8006 instead of a challenge (as for an
                        // init whose protocol_version is not 1)
  ShortKeys,            // "short-keys": successes carry 31-byte keys
  TypelessAnswer,       // "typeless-answer": a 2-byte plaintext instead of an answer
  FailProtocol,         // "fail-125": every request fails with reason 125
  FailServer,           // "fail-127": every request fails with reason 127
  UnusableRelayInfo,    // "bad-relay-info": successes carry relay information with port 0
};

// The mode of a name above; false for another name.
bool parseAuthServerMode(const std::string& name, AuthServerMode& mode);

struct AuthServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: chosen by the system
  // Where the relay information sends the clients.
  std::string relayAddress = "127.0.0.1";
  int relayPort = 0;
  AuthServerMode mode = AuthServerMode::Normal;
  // Prints "<printPrefix>request <type> <email>" on standard output for
  // every decoded request (never a key or hash), the type as "signup",
  // "signin" or "signin-with-account-key"; nothing when empty.
  std::string printPrefix;
};

// A request as the server decoded it, by its type's message class.
struct DecodedRequest {
  uint32_t type = 0;
  std::string email;
  std::string clientId;
  std::string passwordHash;
  std::string accountKey;
  std::string challenge;
  bool hasPasswordHash = false;
  bool hasAccountKey = false;
  std::string issuedChallenge;  // what the server had sent
};

// A client packet after its opening: the type, then the body.
struct ClientPacket {
  uint32_t type = 0;
  Bytes body;
};

class AuthServer {
 public:
  using Key = std::array<uint8_t, 32>;

  explicit AuthServer(AuthServerOptions options);
  ~AuthServer();
  AuthServer(const AuthServer&) = delete;
  AuthServer& operator=(const AuthServer&) = delete;

  // Binds and starts accepting; false with `error` set when it cannot bind.
  bool start(std::string& error);
  int port() const;
  // Ends every connection and joins every thread.
  void stop();

  void setMode(AuthServerMode mode);
  // Creates the account a sign-up with this hash would.
  void addAccount(const std::string& email, const std::string& passwordHash);
  // The keys issued to an account; false when there is none.
  bool accountKeys(const std::string& email, Key& accountKey, Key& lanKeyMaterial) const;

  // What the clients sent, in order of arrival.
  std::vector<ClientPacket> packets() const;
  std::vector<DecodedRequest> requests() const;
  size_t connectionsAccepted() const;
  // Frames that broke the protocol (bad seal, nonce, type or layout).
  size_t protocolErrors() const;
  // Waits (with a fail-safe limit) until the condition holds.
  bool waitUntil(const std::function<bool(const AuthServer&)>& condition) const;

 private:
  struct Account {
    std::string passwordHash;
    Key accountKey{};
    Key lanKeyMaterial{};
    Id16 accountId{};
  };
  class Session;

  void serve(Stream& stream);
  // The answer to a decoded request: its type and body.
  std::pair<uint32_t, std::string> answer(const DecodedRequest& request, AuthServerMode mode);
  std::string successBody(uint32_t type, const Account& account, const std::string& clientId,
                          bool alreadyRegistered, AuthServerMode mode);
  void recordPacket(uint32_t type, const Bytes& body);
  void recordError();

  const AuthServerOptions options_;
  Acceptor acceptor_;

  mutable std::mutex mutex_;  // guards everything below
  mutable ChangeSignal changes_;
  AuthServerMode mode_;
  std::map<std::string, Account> accounts_;
  std::vector<ClientPacket> packets_;
  std::vector<DecodedRequest> requests_;
  size_t connectionsAccepted_ = 0;
  size_t protocolErrors_ = 0;
};

}  // namespace testserver
