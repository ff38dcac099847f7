// NetService: sign-up, sign-in, background sign-in, sign-out and what their
// outcomes set up.
#include <sodium.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "foundation/crypto.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "net/auth/credentials.h"
#include "net/net_service.h"
#include "net/relay/server_control_connection.h"

using trellis::foundation::Key;
using trellis::foundation::KeyDerivationParams;
using trellis::foundation::logError;
using trellis::foundation::pbkdf2HmacSha256;
using trellis::foundation::SecretBytes;
namespace settings = trellis::foundation::settings;

namespace trellisnet {

namespace {

// The server's reasons (and the connection's own 125 and 126).
constexpr int32_t kDenied = 1;
constexpr int32_t kEmailFree = 2;
constexpr int32_t kProtocolMismatch = 125;
constexpr int32_t kConnectFailure = 126;
constexpr int32_t kServerFailure = 127;

constexpr const char kSigninSuccess[] = "signin_success";
constexpr const char kSigninDenied[] = "signin_error_authentication_denied";
constexpr const char kSigninEmailFree[] = "signin_error_email_free";
constexpr const char kSigninProtocolMismatch[] = "signin_error_protocol_mismatch";
constexpr const char kSigninConnect[] = "signin_error_connect";
constexpr const char kSigninServer[] = "signin_error_server";
constexpr const char kSignupSuccess[] = "signup_success";
constexpr const char kSignupSignedIn[] = "signup_signedin";
constexpr const char kSignupEmailExists[] = "signup_error_email_exists";
constexpr const char kSignupProtocolMismatch[] = "signup_error_protocol_mismatch";
constexpr const char kSignupConnect[] = "signup_error_connect";
constexpr const char kSignupServer[] = "signup_error_server";

bool isZeroKey(const Key& key) { return sodium_is_zero(key.data(), key.size()) == 1; }

void wipe(std::string& secret) {
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

const char* signinFailureResult(int32_t code) {
  switch (code) {
    case kDenied:
      return kSigninDenied;
    case kEmailFree:
      return kSigninEmailFree;
    case kProtocolMismatch:
      return kSigninProtocolMismatch;
    case kConnectFailure:
      return kSigninConnect;
    case kServerFailure:
      return kSigninServer;
  }
  throw std::logic_error("Illegal signin error result");
}

// A sign-up has no code 2: the server answers an existing e-mail with 1.
const char* signupFailureResult(int32_t code) {
  switch (code) {
    case kDenied:
      return kSignupEmailExists;
    case kProtocolMismatch:
      return kSignupProtocolMismatch;
    case kConnectFailure:
      return kSignupConnect;
    case kServerFailure:
      return kSignupServer;
  }
  throw std::logic_error("Illegal signup error result");
}

}  // namespace

// --- Exports (host threads): normalise, copy, post

void NetService::signup(const std::string& email, SecretBytes password, int32_t tag) {
  postUserRequest(AuthRequestType::SIGNUP, email, std::move(password), tag);
}

void NetService::signin(const std::string& email, SecretBytes password, int32_t tag) {
  postUserRequest(AuthRequestType::SIGNIN, email, std::move(password), tag);
}

void NetService::postUserRequest(AuthRequestType type, const std::string& email,
                                 SecretBytes password, int32_t tag) {
  // The closure is copyable; the password is not copied with it: the one
  // buffer is shared, and taken over by the authentication connection (or
  // wiped with the last copy of the closure, should it never run).
  auto secret = std::make_shared<SecretBytes>(std::move(password));
  eventLoop_.post([this, type, email = normalizeEmail(email), secret, tag]() mutable {
    // The e-mail becomes the account's only when the request succeeds
    // (onSigninSucceeded): until then background sign-ins keep sending the
    // account whose keys this device holds.
    tag_ = tag;
    relayRecovery_.onUserRequestStarted();
    authConnection_.startRequest(type, std::move(email), std::move(*secret));
  });
}

void NetService::signinBackground(const std::string& email, std::string credential) {
  eventLoop_.post(
      [this, email = normalizeEmail(email), credential = std::move(credential)]() mutable {
        startBackgroundSignin(email, credential);
        wipe(credential);
      });
}

void NetService::signout() {
  eventLoop_.post([this] { performSignout(); });
}

// --- Network thread

void NetService::startBackgroundSignin(const std::string& email, const std::string& credential) {
  Key account{}, lan{};
  // Refused before anything changes: a credential that does not parse would
  // leave the keys as they were, and an all-zero LAN key is one anyone can
  // seal with.
  if (!parseCredential(credential, account, lan) || isZeroKey(lan)) {
    sodium_memzero(account.data(), account.size());
    logError(
        "Background sign-in refused: the credential is not 128 hexadecimal digits "
        "holding a LAN key");
    reportSignin(kSigninDenied, std::string(), kBackgroundTag);
    return;
  }
  email_ = email;
  accountKey_.set(account);
  lanKey_.set(lan);
  sodium_memzero(account.data(), account.size());
  sodium_memzero(lan.data(), lan.size());
  authConnection_.startBackgroundSignin();
  startNetworking();
}

bool NetService::startNetworking() {
  if (networkingStarted_) return true;
  if (!hasLanKey()) {
    logError("Networking not started: no LAN key");
    return false;
  }
  lanDiscovery_.start();
  connectionManager_.startListening();
  connectionManager_.controlChannel().setReconnectWanted();
  networkingStarted_ = true;
  return true;
}

void NetService::performSignout() {
  authConnection_.stop();
  lanDiscovery_.stop();
  connectionManager_.stop();
  networkingStarted_ = false;
  resolver_.clear();
  relayRecovery_.stop();
  lanKey_.wipe();
}

void NetService::connectRelay(const trellisproto::proto::RelayServerInfo& relayInfo) {
  // Refused information is asked for again after a back-off; the refusal
  // itself is the control connection's ("Invalid relay server information").
  relayRecovery_.onRelayInfo(ServerControlConnection::isUsableRelayInfo(relayInfo));
  connectionManager_.controlChannel().connectWithRelayInfo(relayInfo);
}

Key NetService::deriveLanKey(const std::string& email, std::string_view password,
                             const Key& lanKeyMaterial) {
  KeyDerivationParams params;
  params.password = password;
  params.salt = settings::lanSalt();
  params.salt += normalizeEmail(email);
  params.salt += '\0';
  params.salt.append(reinterpret_cast<const char*>(lanKeyMaterial.data()), lanKeyMaterial.size());
  params.iterations = kLanKeyIterations;
  return pbkdf2HmacSha256(params);
}

void NetService::onSigninSucceeded(const std::string& email, std::string_view password,
                                   const Key& accountKey, const Key& lanKeyMaterial,
                                   const trellisproto::proto::RelayServerInfo& relayInfo,
                                   bool isSignup, bool newAccount) {
  email_ = normalizeEmail(email);
  accountKey_.set(accountKey);
  Key lan = deriveLanKey(email_, password, lanKeyMaterial);
  lanKey_.set(lan);
  sodium_memzero(lan.data(), lan.size());
  if (startNetworking()) connectRelay(relayInfo);
  std::string credential = makeCredential(accountKey_.get(), lanKey_.get());
  if (isSignup) {
    reportSignup(newAccount ? kSignupSuccess : kSignupSignedIn, credential, tag_);
  } else {
    reportSignin(kSigninSuccess, credential, tag_);
  }
  wipe(credential);
}

void NetService::onBackgroundSigninSucceeded(
    const trellisproto::proto::RelayServerInfo& relayInfo) {
  // Silent: the host already holds the credential.
  if (startNetworking()) connectRelay(relayInfo);
}

void NetService::onSigninFailed(int32_t code) {
  relayRecovery_.onUserRequestFailed();
  reportSignin(signinFailureResult(code), std::string(), tag_);
}

void NetService::onSignupFailed(int32_t code) {
  relayRecovery_.onUserRequestFailed();
  reportSignup(signupFailureResult(code), std::string(), tag_);
}

void NetService::onBackgroundSigninFailed(int32_t code) {
  switch (code) {
    case kDenied:
      // The server no longer takes this device's account key.
      performSignout();
      reportSignin(kSigninDenied, std::string(), kBackgroundTag);
      return;
    case kEmailFree:
      // No account for the e-mail any more: as a refusal.
      performSignout();
      reportSignin(kSigninEmailFree, std::string(), kBackgroundTag);
      return;
    case kProtocolMismatch:
    case kServerFailure:
      // The authentication connection tries again after its cooldown.
      reportSignin(kSigninProtocolMismatch, std::string(), kBackgroundTag);
      return;
    case kConnectFailure:
      return;  // retried by the connection, not reported
    default:
      throw std::logic_error("Illegal signin error result");
  }
}

void NetService::reportSignin(const char* result, const std::string& credential, int32_t tag) {
  const NetServiceCallbacks callbacks = getCallbacks();
  if (callbacks.signinResult != nullptr) {
    callbacks.signinResult(callbacks.context, result, credential.c_str(), tag);
  }
}

void NetService::reportSignup(const char* result, const std::string& credential, int32_t tag) {
  const NetServiceCallbacks callbacks = getCallbacks();
  if (callbacks.signupResult != nullptr) {
    callbacks.signupResult(callbacks.context, result, credential.c_str(), tag);
  }
}

}  // namespace trellisnet
