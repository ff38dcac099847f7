// AuthConnection: the client side of the authentication protocol, on which a
// user signs up, signs in with the password, or signs in in the background
// with the stored account key.
//
// One object serves every request of the process: a request resolves the
// server's host name (settings::defaultAuthServerHost(), read at every
// attempt, at most one resolution per 10 seconds), connects, sends a fresh
// session key sealed with the built-in handshake key (8105), answers the
// server's challenge with the request (8106, 8107 or 8108), hands the
// outcome to the AuthResultSink and closes. A lost connection is reported
// as result 126 for a sign-up or sign-in; a background sign-in is instead
// retried, 10 seconds after the last attempt, until it succeeds or is
// stopped. One connection carries one request; starting a request abandons
// the one before without a report.
//
// The password lives only while its request is pending, in SecretBytes:
// every close wipes it, and so does every close the session key of the
// connection. No key, password or challenge is logged.
//
// Threads: the network thread only. The context and the sink must outlive
// the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/secret.h"
#include "net/auth/auth_result_sink.h"
#include "net/platform/dns_cache.h"
#include "net/platform/timer.h"
#include "net/transport/tcp_connection.h"

namespace trellisnet {

enum class AuthHandshakeState : int32_t {
  BEFORE_SESSION_KEY_SENT = 0,  // no packet sealed yet on this connection
  SESSION_KEY_SENT = 1,         // the init is sealed; waiting for the challenge
  REQUEST_SENT = 2,             // waiting for the request's answer
};

enum class AuthRequestType : int32_t {
  NONE = 0,
  SIGNUP = 1,
  SIGNIN = 2,
  SIGNIN_BACKGROUND = 3,
};

class AuthConnection : public PacketBasedTcpConnection {
 public:
  static constexpr int32_t kAuthServerPort = 30002;
  static constexpr int32_t kMaxPacketSize = 2048;
  static constexpr double kConnectTimeoutSeconds = 10.0;
  // Between two connects of a background sign-in.
  static constexpr double kRetryCooldownSeconds = 10.0;
  // Between two resolutions of the server's host name.
  static constexpr double kResolutionIntervalSeconds = 10.0;
  // Each client description string in the init is cut to this many bytes
  // (at a character boundary), so the init always fits one packet.
  static constexpr size_t kMaxClientInfoBytes = 960;
  static constexpr int kPasswordHashIterations = 20000;

  // `port` is the server's; tests on loopback pass an ephemeral one.
  AuthConnection(NetContext& context, AuthResultSink& sink, int32_t port = kAuthServerPort);
  ~AuthConnection() override;

  // Starts a sign-up or password sign-in (type SIGNUP or SIGNIN; any other
  // throws std::invalid_argument) for the normalised `email`; the request
  // and its password hash use that e-mail. Abandons any request before it.
  void startRequest(AuthRequestType type, std::string email,
                    trellis::foundation::SecretBytes password);
  // Starts a background sign-in with NetContext::email() and accountKey(),
  // read when the request is sent; retried until it succeeds or is stopped.
  // Abandons any request before it.
  void startBackgroundSignin();
  // Sign-out's first step: no more retries, then the connection closes.
  // An open connection's loss handling reports a pending sign-up or sign-in
  // (126); a request still waiting for the server's address is dropped with
  // the same report, so it never connects after a sign-out.
  void stop();

  // A sign-up or sign-in waits for its outcome.
  bool hasPendingUserRequest() const;

  // Starts an attempt of the pending request unless the socket is open.
  void connect();
  // Empties the password and ends the connection. Not quiet: the loss
  // handling runs when the connection was active (a retry when retrying,
  // else 126 for a pending sign-up or sign-in). Quiet: also drops the
  // pending request and the retrying, without a report.
  void close(bool quiet) override;

  // PBKDF2-HMAC-SHA-256 (one block, keyed with the password's SHA-256) of
  // the password, salted with settings::signinSalt() and the e-mail, 20000
  // iterations: the password_hash of both request kinds.
  static trellis::foundation::Key hashPassword(const std::string& email, std::string_view password);

  // For observers and tests.
  AuthHandshakeState handshakeState() const { return handshakeState_; }
  AuthRequestType requestType() const { return requestType_; }
  bool isPending() const { return pending_; }
  bool isRetrying() const { return retry_; }
  bool holdsPassword() const { return !password_.empty(); }
  // The connection's session key is set (not yet wiped by a close).
  bool holdsSessionKey() const;

 protected:
  uint64_t protocolIdentifier() const override;
  void encryptPacket(EncryptedPacket& frame, PlaintextBuffer& plaintext) override;
  bool decryptPacket(uint64_t protocolIdentifier, EncryptedPacket& frame,
                     PlaintextBuffer& plaintext) override;
  bool checkProtocolIdentifier(uint64_t protocolIdentifier) override;
  bool checkNonce(uint64_t protocolIdentifier, const trellis::foundation::Nonce& nonce) override;
  bool handlePacket(uint64_t protocolIdentifier, PlaintextBuffer& plaintext) override;
  void onEstablished() override;
  std::string describe() const override;

 private:
  void onDnsResolved();
  void clearPassword();
  bool handleFirstAnswer(int32_t type, const uint8_t* body, size_t size);
  bool handleRequestAnswer(int32_t type, const uint8_t* body, size_t size);
  void sendRequest(const std::string& challenge);
  template <typename Answer>
  bool handleUserSuccess(const uint8_t* body, size_t size);
  template <typename Failed>
  bool handleUserFailure(const uint8_t* body, size_t size);
  // onSignupFailed or onSigninFailed, by the type; nothing for another.
  void reportUserFailure(AuthRequestType type, int32_t code);

  AuthResultSink& sink_;
  const int32_t port_;
  const trellis::foundation::Key handshakeKey_;
  AuthHandshakeState handshakeState_ = AuthHandshakeState::BEFORE_SESSION_KEY_SENT;
  AuthRequestType requestType_ = AuthRequestType::NONE;
  trellis::foundation::Key sessionKey_{};
  double lastDnsResolution_ = 0.0;
  std::unique_ptr<Timer> delayTimer_;
  bool pending_ = false;
  bool retry_ = false;
  DnsResolutionCache::Request dnsRequest_;
  std::array<uint8_t, 16> ownNonceId_{};
  std::array<uint8_t, 16> peerNonceId_{};
  uint64_t sendCounter_ = 1;
  uint64_t receiveCounter_ = 0;
  std::string email_;  // of a sign-up or sign-in
  trellis::foundation::SecretBytes password_;
};

}  // namespace trellisnet
