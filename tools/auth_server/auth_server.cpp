#include "auth_server/auth_server.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/settings.h"
#include "frame_codec.h"
#include "trellisproto/messages.h"

namespace settings = trellis::foundation::settings;

namespace testserver {

namespace proto = trellisproto::proto;
using testnet::payloadType;
using testnet::typedPayload;

namespace {

constexpr uint64_t kAuthProtocolId = 0xBBC58BFE8F7D636Cull;
constexpr size_t kMaxClientPayload = 2048;  // the client's largest packet
constexpr size_t kChallengeBytes = 16;
constexpr uint32_t kAuthProtocolVersion = 1;

// Message types of the authentication protocol.
constexpr uint32_t kPing = 100;
constexpr uint32_t kPong = 101;
constexpr uint32_t kChallenge = 8001;
constexpr uint32_t kSignupResponse = 8002;
constexpr uint32_t kSignupFailed = 8003;
constexpr uint32_t kSigninResponse = 8004;
constexpr uint32_t kSigninFailed = 8005;
constexpr uint32_t kProtocolMismatch = 8006;
constexpr uint32_t kInit = 8105;
constexpr uint32_t kSignupRequest = 8106;
constexpr uint32_t kSigninRequest = 8107;
constexpr uint32_t kSigninWithAccountKey = 8108;

// The word the request lines give each request type.
const char* requestName(uint32_t type) {
  switch (type) {
    case kSignupRequest:
      return "signup";
    case kSigninRequest:
      return "signin";
    case kSigninWithAccountKey:
      return "signin-with-account-key";
  }
  return "unknown";
}

// Failure reasons.
constexpr int kDenied = 1;  // sign-in: authentication denied; sign-up: e-mail taken
constexpr int kEmailFree = 2;
constexpr int kReasonProtocol = 125;
constexpr int kReasonServer = 127;

const struct {
  const char* name;
  AuthServerMode mode;
} kModeNames[] = {
    {"normal", AuthServerMode::Normal},
    {"close-after-challenge", AuthServerMode::CloseAfterChallenge},
    {"short-challenge", AuthServerMode::ShortChallenge},
    {"silent", AuthServerMode::Silent},
    {"ping-first", AuthServerMode::PingBeforeChallenge},
    {"protocol-mismatch", AuthServerMode::ProtocolMismatch},
    {"short-keys", AuthServerMode::ShortKeys},
    {"typeless-answer", AuthServerMode::TypelessAnswer},
    {"fail-125", AuthServerMode::FailProtocol},
    {"fail-127", AuthServerMode::FailServer},
    {"bad-relay-info", AuthServerMode::UnusableRelayInfo},
};

testnet::Bytes bytesOf(const std::string& text) { return testnet::Bytes(text.begin(), text.end()); }

std::string randomString(size_t size) {
  std::string bytes(size, '\0');
  randombytes_buf(bytes.data(), size);
  return bytes;
}

template <size_t N>
std::string raw(const std::array<uint8_t, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), N);
}

std::string failureBody(int reason) {
  // AuthServerSigninFailed and AuthServerSignupFailed share their encoding.
  proto::AuthServerSigninFailed failed;
  failed.set_reason(static_cast<proto::AuthServerSigninFailed::SigninFailureReason>(reason));
  return failed.SerializeAsString();
}

}  // namespace

bool parseAuthServerMode(const std::string& name, AuthServerMode& mode) {
  for (const auto& entry : kModeNames) {
    if (name == entry.name) {
      mode = entry.mode;
      return true;
    }
  }
  return false;
}

// One connection's keys and counters, and its framed reads and writes.
class AuthServer::Session {
 public:
  Session(AuthServer& server, Stream& stream) : server_(server), stream_(stream) {
    randombytes_buf(serverNonceId_.data(), serverNonceId_.size());
  }

  // The client's first packet, sealed with the handshake key.
  bool readInit() {
    testnet::Bytes frame;
    if (!readFrame(stream_, frame, kMaxClientPayload)) return false;
    testnet::FrameKey handshakeKey{};
    keyFromHex(settings::authHandshakeKeyHex(), handshakeKey);
    testnet::OpenedFrame opened;
    if (!testnet::openFrame(frame, handshakeKey, opened) || opened.identifier != kAuthProtocolId ||
        payloadType(opened.payload) != kInit) {
      return fail();
    }
    const testnet::Bytes body(opened.payload.begin() + 4, opened.payload.end());
    server_.recordPacket(kInit, body);
    proto::AuthClientInitHandshakeMessage init;
    if (!init.ParseFromArray(body.data(), static_cast<int>(body.size())) ||
        init.session_key().size() != sessionKey_.size() ||
        init.nonce_prefix().size() != clientNonceId_.size()) {
      return fail();
    }
    std::memcpy(sessionKey_.data(), init.session_key().data(), sessionKey_.size());
    std::memcpy(clientNonceId_.data(), init.nonce_prefix().data(), clientNonceId_.size());
    protocolVersion_ = init.protocol_version();
    return true;
  }

  uint32_t protocolVersion() const { return protocolVersion_; }

  bool send(uint32_t type, const std::string& body = std::string()) {
    return sendPayload(typedPayload(type, bytesOf(body)));
  }
  bool sendPayload(const testnet::Bytes& payload) {
    return stream_.writeAll(testnet::sealFrame(
        kAuthProtocolId, sessionKey_, testnet::nonceOf(serverNonceId_, serverCounter_++), payload));
  }

  // The next packet, sealed with the session key under the client's nonce
  // id and a growing counter; pings are answered and skipped.
  bool receive(uint32_t& type, testnet::Bytes& body) {
    for (;;) {
      testnet::Bytes frame;
      if (!readFrame(stream_, frame, kMaxClientPayload)) return false;
      testnet::OpenedFrame opened;
      if (!testnet::openFrame(frame, sessionKey_, opened) || opened.identifier != kAuthProtocolId ||
          opened.payload.size() < 4 ||
          std::memcmp(opened.nonce.data(), clientNonceId_.data(), clientNonceId_.size()) != 0) {
        return fail();
      }
      const uint64_t counter = testnet::getBigEndian(opened.nonce.data() + 16, 8);
      if (counter <= lastClientCounter_) return fail();
      lastClientCounter_ = counter;
      type = payloadType(opened.payload);
      body.assign(opened.payload.begin() + 4, opened.payload.end());
      server_.recordPacket(type, body);
      if (type == kPing) {
        if (!send(kPong)) return false;
        continue;
      }
      return true;
    }
  }

 private:
  bool fail() {
    server_.recordError();
    return false;
  }

  AuthServer& server_;
  Stream& stream_;
  testnet::FrameKey sessionKey_{};
  Id16 clientNonceId_{};
  Id16 serverNonceId_{};
  uint64_t serverCounter_ = 1;
  uint64_t lastClientCounter_ = 0;
  uint32_t protocolVersion_ = 0;  // of the client's init
};

AuthServer::AuthServer(AuthServerOptions options) : options_(std::move(options)) {
  mode_ = options_.mode;
}

AuthServer::~AuthServer() { stop(); }

bool AuthServer::start(std::string& error) {
  return acceptor_.start(
      options_.address, options_.port,
      [this](const std::shared_ptr<Stream>& stream) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++connectionsAccepted_;
          changes_.bump();
        }
        changes_.notify();
        serve(*stream);
      },
      error);
}

int AuthServer::port() const { return acceptor_.port(); }

void AuthServer::stop() { acceptor_.stop(); }

void AuthServer::serve(Stream& stream) {
  Session session(*this, stream);
  if (!session.readInit()) return;
  AuthServerMode mode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode = mode_;
  }
  if (mode == AuthServerMode::Silent) {
    stream.drainUntilClosed();
    return;
  }
  if (mode == AuthServerMode::ProtocolMismatch ||
      session.protocolVersion() != kAuthProtocolVersion) {
    session.send(kProtocolMismatch);
    stream.drainUntilClosed();
    return;
  }
  uint32_t type = 0;
  testnet::Bytes body;
  if (mode == AuthServerMode::PingBeforeChallenge) {
    if (!session.send(kPing) || !session.receive(type, body)) return;
    if (type != kPong) {
      recordError();
      return;
    }
  }
  proto::AuthServerChallengeMessage challenge;
  challenge.set_challenge(
      randomString(mode == AuthServerMode::ShortChallenge ? kChallengeBytes - 1 : kChallengeBytes));
  if (!session.send(kChallenge, challenge.SerializeAsString())) return;
  if (mode == AuthServerMode::CloseAfterChallenge) {
    stream.shutdown();
    return;
  }
  if (mode == AuthServerMode::ShortChallenge) {
    stream.drainUntilClosed();
    return;
  }
  if (!session.receive(type, body)) return;
  while (type == kPong) {
    if (!session.receive(type, body)) return;
  }

  DecodedRequest request;
  request.type = type;
  request.issuedChallenge = challenge.challenge();
  if (type == kSignupRequest) {
    proto::AuthClientSignupRequest message;
    if (!message.ParseFromArray(body.data(), static_cast<int>(body.size()))) return recordError();
    request.email = message.email();
    request.clientId = message.client_id();
    request.passwordHash = message.password_hash();
    request.hasPasswordHash = message.has_password_hash();
    request.challenge = message.challenge();
  } else if (type == kSigninRequest || type == kSigninWithAccountKey) {
    proto::AuthClientSigninRequest message;
    if (!message.ParseFromArray(body.data(), static_cast<int>(body.size()))) return recordError();
    request.email = message.email();
    request.clientId = message.client_id();
    request.passwordHash = message.password_hash();
    request.hasPasswordHash = message.has_password_hash();
    request.accountKey = message.account_key();
    request.hasAccountKey = message.has_account_key();
    request.challenge = message.challenge();
  } else {
    return recordError();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    changes_.bump();
    if (!options_.printPrefix.empty()) {
      std::printf("%srequest %s %s\n", options_.printPrefix.c_str(), requestName(request.type),
                  request.email.c_str());
      std::fflush(stdout);
    }
  }
  changes_.notify();

  if (mode == AuthServerMode::TypelessAnswer) {
    session.sendPayload(testnet::Bytes{0x01, 0x02});
  } else {
    const std::pair<uint32_t, std::string> reply = answer(request, mode);
    session.send(reply.first, reply.second);
  }
  stream.drainUntilClosed();
}

std::pair<uint32_t, std::string> AuthServer::answer(const DecodedRequest& request,
                                                    AuthServerMode mode) {
  const bool signup = request.type == kSignupRequest;
  const uint32_t failedType = signup ? kSignupFailed : kSigninFailed;
  if (mode == AuthServerMode::FailProtocol) return {failedType, failureBody(kReasonProtocol)};
  if (mode == AuthServerMode::FailServer) return {failedType, failureBody(kReasonServer)};
  if (request.challenge != request.issuedChallenge || request.clientId.size() != 16) {
    return {failedType, failureBody(signup ? kReasonServer : kDenied)};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = accounts_.find(request.email);
  if (signup) {
    if (found == accounts_.end()) {
      Account account;
      account.passwordHash = request.passwordHash;
      randombytes_buf(account.accountKey.data(), account.accountKey.size());
      randombytes_buf(account.lanKeyMaterial.data(), account.lanKeyMaterial.size());
      randombytes_buf(account.accountId.data(), account.accountId.size());
      found = accounts_.emplace(request.email, account).first;
      return {kSignupResponse,
              successBody(kSignupResponse, found->second, request.clientId, false, mode)};
    }
    if (found->second.passwordHash != request.passwordHash) {
      return {kSignupFailed, failureBody(kDenied)};
    }
    return {kSignupResponse,
            successBody(kSignupResponse, found->second, request.clientId, true, mode)};
  }
  if (found == accounts_.end()) return {kSigninFailed, failureBody(kEmailFree)};
  const bool accepted =
      request.type == kSigninRequest
          ? request.hasPasswordHash && request.passwordHash == found->second.passwordHash
          : request.hasAccountKey && request.accountKey == raw(found->second.accountKey);
  if (!accepted) return {kSigninFailed, failureBody(kDenied)};
  return {kSigninResponse,
          successBody(kSigninResponse, found->second, request.clientId, false, mode)};
}

std::string AuthServer::successBody(uint32_t type, const Account& account,
                                    const std::string& clientId, bool alreadyRegistered,
                                    AuthServerMode mode) {
  Id16 client{};
  std::memcpy(client.data(), clientId.data(), client.size());
  proto::RelayServerInfo relay =
      issueRelayInfo(account.accountId, client, options_.relayAddress, options_.relayPort);
  if (mode == AuthServerMode::UnusableRelayInfo) relay.set_port(0);
  std::string accountKey = raw(account.accountKey);
  std::string lanKeyMaterial = raw(account.lanKeyMaterial);
  if (mode == AuthServerMode::ShortKeys) {
    accountKey.pop_back();
    lanKeyMaterial.pop_back();
  }
  if (type == kSignupResponse) {
    proto::AuthServerSignupResponse response;
    response.set_account_key(accountKey);
    response.set_lan_key_material(lanKeyMaterial);
    *response.mutable_relay_server_info() = relay;
    response.set_already_registered(alreadyRegistered);
    return response.SerializeAsString();
  }
  proto::AuthServerSigninResponse response;
  response.set_account_key(accountKey);
  response.set_lan_key_material(lanKeyMaterial);
  *response.mutable_relay_server_info() = relay;
  return response.SerializeAsString();
}

void AuthServer::setMode(AuthServerMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

void AuthServer::addAccount(const std::string& email, const std::string& passwordHash) {
  Account account;
  account.passwordHash = passwordHash;
  randombytes_buf(account.accountKey.data(), account.accountKey.size());
  randombytes_buf(account.lanKeyMaterial.data(), account.lanKeyMaterial.size());
  randombytes_buf(account.accountId.data(), account.accountId.size());
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_[email] = account;
}

bool AuthServer::accountKeys(const std::string& email, Key& accountKey, Key& lanKeyMaterial) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = accounts_.find(email);
  if (found == accounts_.end()) return false;
  accountKey = found->second.accountKey;
  lanKeyMaterial = found->second.lanKeyMaterial;
  return true;
}

void AuthServer::recordPacket(uint32_t type, const Bytes& body) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back({type, body});
    changes_.bump();
  }
  changes_.notify();
}

void AuthServer::recordError() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++protocolErrors_;
    changes_.bump();
  }
  changes_.notify();
}

std::vector<ClientPacket> AuthServer::packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

std::vector<DecodedRequest> AuthServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t AuthServer::connectionsAccepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connectionsAccepted_;
}

size_t AuthServer::protocolErrors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return protocolErrors_;
}

bool AuthServer::waitUntil(const std::function<bool(const AuthServer&)>& condition) const {
  return changes_.waitUntil(mutex_, [&] { return condition(*this); });
}

}  // namespace testserver
