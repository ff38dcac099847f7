#include "net/auth/auth_connection.h"

#include <sodium.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/settings.h"
#include "foundation/strings.h"
#include "net/platform/byte_strings.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/messages.h"

namespace trellisnet {

using trellisproto::MessageType;
namespace proto = trellisproto::proto;

namespace {

constexpr size_t kChallengeBytes = 16;
constexpr uint32_t kAuthProtocolVersion = 1;
// Failure codes the connection reports itself.
constexpr int32_t kProtocolMismatch = proto::AuthServerSigninFailed::PROTOCOL_MISMATCH;
constexpr int32_t kConnectFailure = proto::AuthServerSigninFailed::CONNECT;
constexpr int32_t kServerFailure = proto::AuthServerSigninFailed::SERVER;

// At most `maxBytes` of the text, ending at a UTF-8 character boundary.
std::string cutAtCharacterBoundary(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  // A character is at most four bytes: at most three continuation bytes
  // stand between the limit and the start of the character it falls in.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return text.substr(0, cut);
}

// A sign-up answer that does not say already_registered makes a new account;
// a sign-in never does.
bool isNewAccount(const proto::AuthServerSignupResponse& answer) {
  return !answer.already_registered();
}
bool isNewAccount(const proto::AuthServerSigninResponse&) { return false; }

}  // namespace

AuthConnection::AuthConnection(NetContext& context, AuthResultSink& sink, int32_t port)
    : PacketBasedTcpConnection(context, kMaxPacketSize),
      sink_(sink),
      port_(port),
      handshakeKey_(keyFromHexString(settings::authHandshakeKeyHex())) {
  delayTimer_ = context.timers().createTimer([this] {
    if (pending_) connect();
  });
  // The answer itself is not used: a success is in the cache by now, and a
  // failure leads to the next resolution at most one interval later.
  dnsRequest_ = [this](std::string, std::vector<InternetAddress>, DnsResolutionState) {
    onDnsResolved();
  };
}

AuthConnection::~AuthConnection() {
  clearPassword();
  reset();
  delayTimer_->stop();
  pending_ = retry_ = false;
  context().resolver().forget(&dnsRequest_);
}

void AuthConnection::startRequest(AuthRequestType type, std::string email, SecretBytes password) {
  if (type != AuthRequestType::SIGNUP && type != AuthRequestType::SIGNIN) {
    password.clear();
    throw std::invalid_argument("startRequest takes a sign-up or a sign-in");
  }
  pending_ = retry_ = false;
  close(false);  // nothing is reported: neither flag is set
  pending_ = true;
  email_ = std::move(email);
  password_ = std::move(password);
  requestType_ = type;
  connect();
}

void AuthConnection::startBackgroundSignin() {
  pending_ = retry_ = false;
  close(false);
  pending_ = retry_ = true;
  requestType_ = AuthRequestType::SIGNIN_BACKGROUND;
  connect();
}

void AuthConnection::stop() {
  retry_ = false;
  close(false);
  if (!pending_) return;
  // The connection was not active (the request was waiting for the server's
  // address), so no loss handling ran. Left pending, the request would
  // connect once an answer still under way arrives, after the sign-out, and
  // without its password, which the close has emptied.
  const AuthRequestType type = requestType_;
  pending_ = false;
  requestType_ = AuthRequestType::NONE;
  reportUserFailure(type, kConnectFailure);
}

bool AuthConnection::hasPendingUserRequest() const {
  return pending_ &&
         (requestType_ == AuthRequestType::SIGNUP || requestType_ == AuthRequestType::SIGNIN);
}

void AuthConnection::connect() {
  if (isSocketOpen()) return;
  handshakeState_ = AuthHandshakeState::BEFORE_SESSION_KEY_SENT;
  const std::string host = settings::defaultAuthServerHost();
  DnsResolutionCache& resolver = context().resolver();
  std::vector<InternetAddress> addresses;
  if (!resolver.getCached(host, addresses)) {
    const double wait = kResolutionIntervalSeconds - (now() - lastDnsResolution_);
    if (wait > 0) {
      logVerbose(formatString("Delaying DNS resolution for %0.3f seconds", wait));
      delayTimer_->arm(wait);
      return;
    }
    lastDnsResolution_ = now();
    if (!resolver.resolve(host, addresses, &dnsRequest_)) return;  // the answer comes later
  }
  if (addresses.empty()) return;  // the resolver caches only answers with an address
  uint32_t pick = 0;
  fillRandomBytes(&pick, sizeof pick);
  PacketBasedTcpConnection::connect(addresses[pick % addresses.size()], port_,
                                    kConnectTimeoutSeconds, retry_ ? kRetryCooldownSeconds : -1.0);
}

void AuthConnection::onDnsResolved() {
  if (pending_) connect();
}

void AuthConnection::clearPassword() { password_.clear(); }

void AuthConnection::close(bool quiet) {
  clearPassword();
  // The session key belongs to this connection alone.
  sodium_memzero(sessionKey_.data(), sessionKey_.size());
  const bool wasActive = isActive();
  reset();
  delayTimer_->stop();
  if (quiet) pending_ = retry_ = false;
  if (!wasActive || quiet) return;
  if (retry_) {
    connect();  // the base applies the cooldown
    return;
  }
  if (!pending_) return;
  // A background request lost without retrying is dropped silently.
  const AuthRequestType type = requestType_;
  pending_ = false;
  requestType_ = AuthRequestType::NONE;
  reportUserFailure(type, kConnectFailure);
}

bool AuthConnection::holdsSessionKey() const {
  return sodium_is_zero(sessionKey_.data(), sessionKey_.size()) == 0;
}

Key AuthConnection::hashPassword(const std::string& email, std::string_view password) {
  KeyDerivationParams params;
  params.password = password;
  params.salt = std::string(settings::signinSalt()) + email;
  params.iterations = kPasswordHashIterations;
  return pbkdf2HmacSha256(std::move(params));
}

uint64_t AuthConnection::protocolIdentifier() const { return AuthProtocolId; }

bool AuthConnection::checkProtocolIdentifier(uint64_t protocolIdentifier) {
  return protocolIdentifier == AuthProtocolId;
}

std::string AuthConnection::describe() const { return "Auth connection"; }

void AuthConnection::onEstablished() {
  sessionKey_ = randomBytes32();
  ownNonceId_ = randomBytes16();
  sendCounter_ = 1;
  receiveCounter_ = 0;
  auto init = std::make_unique<proto::AuthClientInitHandshakeMessage>();
  init->set_session_key(bytesToString(sessionKey_));
  init->set_nonce_prefix(bytesToString(ownNonceId_));
  init->set_client_type(proto::CLIENT_TYPE_DESKTOP);
  // Cut, the init always fits one packet; a longer one would go as a long
  // message, which the server does not read, and every sign-in would fail.
  const ClientDescription description = context().clientDescription();
  init->set_client_info_2(cutAtCharacterBoundary(description.info2, kMaxClientInfoBytes));
  init->set_client_info_3(cutAtCharacterBoundary(description.info3, kMaxClientInfoBytes));
  init->set_protocol_version(kAuthProtocolVersion);
  // The challenge is awaited under the progress time-out, with no ping.
  addOutstandingPings(1);
  send(OutgoingMessage(ClientId(), trellisproto::MSG_AUTH_CLIENT_INIT_HANDSHAKE, std::move(init)));
}

void AuthConnection::encryptPacket(EncryptedPacket& frame, PlaintextBuffer& plaintext) {
  if (handshakeState_ == AuthHandshakeState::BEFORE_SESSION_KEY_SENT) {
    // The init, first packet of every connection: the built-in key and a
    // random nonce, since no counter is agreed yet.
    Nonce nonce;
    fillRandomBytes(nonce.data(), nonce.size());
    encryptPacketWithPrecomputedKey(frame, plaintext, handshakeKey_, nonce, AuthProtocolId);
    handshakeState_ = AuthHandshakeState::SESSION_KEY_SENT;
    return;
  }
  encryptPacketWithKey(frame, plaintext, sessionKey_, makeNonce(ownNonceId_.data(), sendCounter_),
                       AuthProtocolId);
  ++sendCounter_;
}

bool AuthConnection::decryptPacket(uint64_t, EncryptedPacket& frame, PlaintextBuffer& plaintext) {
  return decryptPacketWithKey(frame, plaintext, sessionKey_);
}

bool AuthConnection::checkNonce(uint64_t, const Nonce& nonce) {
  if (handshakeState_ == AuthHandshakeState::SESSION_KEY_SENT) {
    // The server's first packets name its nonce id; their counter is not
    // tested.
    peerNonceId_ = nonceId(nonce.data());
    return true;
  }
  return checkNonceCounter(nonce, peerNonceId_, receiveCounter_);
}

bool AuthConnection::handlePacket(uint64_t, PlaintextBuffer& plaintext) {
  switch (handshakeState_) {
    case AuthHandshakeState::BEFORE_SESSION_KEY_SENT:
      logError("Received packet in state BEFORE_SESSION_KEY_SENT");
      return false;
    case AuthHandshakeState::SESSION_KEY_SENT:
    case AuthHandshakeState::REQUEST_SENT: {
      const size_t length = plaintext.length < 0 ? 0 : static_cast<size_t>(plaintext.length);
      MessageType type;
      if (!trellisproto::readMessageType(plaintext.payload(), length, &type)) {
        // Its type would be read from the bytes of an earlier packet.
        logError("Received auth packet without a message type");
        return false;
      }
      const uint8_t* body = plaintext.payload() + trellisproto::kMessageTypeBytes;
      const size_t size = length - trellisproto::kMessageTypeBytes;
      return handshakeState_ == AuthHandshakeState::SESSION_KEY_SENT
                 ? handleFirstAnswer(type, body, size)
                 : handleRequestAnswer(type, body, size);
    }
  }
  logError(formatString("Invalid handshake state %ld", static_cast<long>(handshakeState_)));
  return false;
}

bool AuthConnection::handleFirstAnswer(int32_t type, const uint8_t* body, size_t size) {
  if (type == trellisproto::MSG_AUTH_SERVER_PROTOCOL_MISMATCH) {
    switch (requestType_) {
      case AuthRequestType::SIGNUP:
      case AuthRequestType::SIGNIN:
        pending_ = false;
        reportUserFailure(requestType_, kProtocolMismatch);
        break;
      case AuthRequestType::SIGNIN_BACKGROUND:
        sink_.onBackgroundSigninFailed(kProtocolMismatch);  // pending and retry stay
        break;
      default:
        throw std::logic_error("Unknown request type");
    }
    close(false);
    return true;
  }
  if (type == trellisproto::MSG_AUTH_SERVER_CHALLENGE) {
    answerReceived();
    proto::AuthServerChallengeMessage message;
    if (!trellisproto::parseFromArray(message, body, size)) return false;
    if (!message.has_challenge() || message.challenge().size() != kChallengeBytes) {
      logError("Challenge not provided or challenge length invalid");
      return false;
    }
    sendRequest(message.challenge());
    handshakeState_ = AuthHandshakeState::REQUEST_SENT;
    addOutstandingPings(1);  // the answer, under the progress time-out
    return true;
  }
  logError(formatString("Received unexpected auth packet with id %ld", static_cast<long>(type)));
  return false;
}

void AuthConnection::sendRequest(const std::string& challenge) {
  const std::string clientId = context().ownClientId().toByteString();
  switch (requestType_) {
    case AuthRequestType::SIGNUP: {
      auto request = std::make_unique<proto::AuthClientSignupRequest>();
      request->set_email(email_);
      request->set_password_hash(bytesToString(hashPassword(email_, password_.view())));
      request->set_client_id(clientId);
      request->set_challenge(challenge);
      send(OutgoingMessage(ClientId(), trellisproto::MSG_AUTH_CLIENT_SIGNUP_REQUEST,
                           std::move(request)));
      return;
    }
    case AuthRequestType::SIGNIN: {
      auto request = std::make_unique<proto::AuthClientSigninRequest>();
      request->set_email(email_);
      request->set_client_id(clientId);
      request->set_password_hash(bytesToString(hashPassword(email_, password_.view())));
      request->set_challenge(challenge);
      send(OutgoingMessage(ClientId(), trellisproto::MSG_AUTH_CLIENT_SIGNIN_REQUEST,
                           std::move(request)));
      return;
    }
    case AuthRequestType::SIGNIN_BACKGROUND: {
      auto request = std::make_unique<proto::AuthClientSigninRequest>();
      request->set_email(context().email());
      request->set_client_id(clientId);
      request->set_account_key(bytesToString(context().accountKey()));
      request->set_challenge(challenge);
      send(OutgoingMessage(ClientId(), trellisproto::MSG_AUTH_CLIENT_SIGNIN_WITH_ACCOUNT_KEY,
                           std::move(request)));
      return;
    }
    default:
      throw std::logic_error("invalid request type");
  }
}

bool AuthConnection::handleRequestAnswer(int32_t type, const uint8_t* body, size_t size) {
  switch (requestType_) {
    case AuthRequestType::SIGNUP:
      if (type == trellisproto::MSG_AUTH_SERVER_SIGNUP_RESPONSE) {
        return handleUserSuccess<proto::AuthServerSignupResponse>(body, size);
      }
      if (type == trellisproto::MSG_AUTH_SERVER_SIGNUP_FAILED) {
        return handleUserFailure<proto::AuthServerSignupFailed>(body, size);
      }
      break;
    case AuthRequestType::SIGNIN:
      if (type == trellisproto::MSG_AUTH_SERVER_SIGNIN_RESPONSE) {
        return handleUserSuccess<proto::AuthServerSigninResponse>(body, size);
      }
      if (type == trellisproto::MSG_AUTH_SERVER_SIGNIN_FAILED) {
        return handleUserFailure<proto::AuthServerSigninFailed>(body, size);
      }
      break;
    case AuthRequestType::SIGNIN_BACKGROUND:
      if (type == trellisproto::MSG_AUTH_SERVER_SIGNIN_RESPONSE) {
        proto::AuthServerSigninResponse answer;
        if (!trellisproto::parseFromArray(answer, body, size)) return false;
        // The keys are not read: the credential already holds them.
        sink_.onBackgroundSigninSucceeded(answer.relay_server_info());
        retry_ = false;
        close(false);
        return true;
      }
      if (type == trellisproto::MSG_AUTH_SERVER_SIGNIN_FAILED) {
        proto::AuthServerSigninFailed answer;
        if (!trellisproto::parseFromArray(answer, body, size)) return false;
        sink_.onBackgroundSigninFailed(answer.reason());
        close(false);  // pending and retry stay: another attempt follows the cooldown
        return true;
      }
      break;
    default:
      throw std::logic_error("invalid request type");
  }
  logError(formatString("Received unexpected auth packet with id %ld", static_cast<long>(type)));
  return false;
}

template <typename Answer>
bool AuthConnection::handleUserSuccess(const uint8_t* body, size_t size) {
  Answer answer;
  if (!trellisproto::parseFromArray(answer, body, size)) return false;
  pending_ = false;
  const bool isSignup = requestType_ == AuthRequestType::SIGNUP;
  Key accountKey{}, lanKeyMaterial{};
  if (stringToBytes(answer.account_key(), accountKey) &&
      stringToBytes(answer.lan_key_material(), lanKeyMaterial)) {
    // Copies: the sink may start another request, which replaces both.
    std::string email = email_;
    const SecretBytes password = password_.copy();
    sink_.onSigninSucceeded(email, password.view(), accountKey, lanKeyMaterial,
                            answer.relay_server_info(), isSignup, isNewAccount(answer));
  } else {
    // Used, a zero or stale key would be taken for the account's.
    logError("Received keys of invalid length");
    reportUserFailure(requestType_, kServerFailure);
  }
  close(false);
  return true;
}

template <typename Failed>
bool AuthConnection::handleUserFailure(const uint8_t* body, size_t size) {
  Failed answer;
  if (!trellisproto::parseFromArray(answer, body, size)) return false;
  pending_ = false;
  reportUserFailure(requestType_, answer.reason());
  close(false);
  return true;
}

void AuthConnection::reportUserFailure(AuthRequestType type, int32_t code) {
  if (type == AuthRequestType::SIGNUP) sink_.onSignupFailed(code);
  if (type == AuthRequestType::SIGNIN) sink_.onSigninFailed(code);
}

}  // namespace trellisnet
