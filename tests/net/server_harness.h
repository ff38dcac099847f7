// Test harness for the connections that talk to the test servers: a
// NetContext whose resolver look-up is injected (it answers the
// authentication server's host name with 127.0.0.1, fails, or holds), a
// recording AuthResultSink and ControlConnectionOwner, and the independent
// test-side pieces (password hash, raw protobuf fields, the unsealed relay
// opening frame).
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/secret.h"
#include "foundation/settings.h"
#include "frame_codec.h"
#include "net/auth/auth_result_sink.h"
#include "net/platform/client_id.h"
#include "net/platform/dns_cache.h"
#include "net/relay/control_connection_owner.h"
#include "net/transport/net_context.h"
#include "support/manual_timers.h"

namespace testnet {

// The resolver's look-up: the authentication server's host name is
// 127.0.0.1 unless the test makes every look-up fail; while held, a look-up
// blocks once it has started. No name goes to the system resolver.
class TestLookup {
 public:
  trellisnet::DnsResolutionState operator()(const std::string& host,
                                            std::vector<trellisnet::InternetAddress>& addresses) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    if (failing_ || host != trellis::foundation::settings::defaultAuthServerHost()) {
      return trellisnet::DnsResolutionState::HostNotFound;
    }
    addresses = {trellisnet::InternetAddress::loopback()};
    return trellisnet::DnsResolutionState::Resolved;
  }

  void setFailing(bool failing) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = failing;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void waitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool failing_ = false;
  int calls_ = 0;
};

// A device's state as the connections read it. Create, use and destroy it
// on the network thread (the resolver must end there).
class ServerTestContext : public trellisnet::NetContext {
 public:
  explicit ServerTestContext(trellisnet::NetEventLoop& loop)
      : loop_(loop),
        lookup_(std::make_shared<TestLookup>()),
        resolver_(loop, [lookup = lookup_](const std::string& host,
                                           std::vector<trellisnet::InternetAddress>& out) {
          return (*lookup)(host, out);
        }) {
    resolver_.start();
  }
  ~ServerTestContext() override { lookup_->release(); }

  trellisnet::NetEventLoop& eventLoop() override { return loop_; }
  trellisnet::TimerSource& timers() override { return timers_; }
  trellisnet::DnsResolutionCache& resolver() override { return resolver_; }
  trellisnet::ClientId ownClientId() const override { return id_; }
  std::string email() const override { return email_; }
  ::trellis::foundation::Key lanKey() const override { return ::trellis::foundation::Key{}; }
  ::trellis::foundation::Key accountKey() const override { return accountKey_; }
  trellisnet::ClientDescription clientDescription() const override { return description_; }
  std::string incomingDirectory() const override { return "/nonexistent/incoming/"; }
  bool isOnMobileInternet() override { return false; }
  // Receives no files: nothing is ever requested.
  std::optional<int64_t> takeExpectedFile(const trellisnet::ClientId&,
                                          const std::string&) override {
    return std::nullopt;
  }
  void forgetExpectedFiles(const trellisnet::ClientId&) override {}

  // Network thread, except lookup(), which any thread may use.
  ManualTimerSource& manualTimers() { return timers_; }
  TestLookup& lookup() { return *lookup_; }
  std::string email_;
  ::trellis::foundation::Key accountKey_{};
  trellisnet::ClientDescription description_;

 private:
  trellisnet::NetEventLoop& loop_;
  ManualTimerSource timers_;
  std::shared_ptr<TestLookup> lookup_;
  trellisnet::DnsResolutionCache resolver_;
  trellisnet::ClientId id_ = trellisnet::ClientId::random();
};

// One outcome handed to the sink.
struct AuthOutcome {
  std::string kind;  // "succeeded", "background succeeded", "signup failed", "signin failed",
                     // "background failed"
  int32_t code = 0;
  std::string email;
  std::string password;
  ::trellis::foundation::Key accountKey{};
  ::trellis::foundation::Key lanKeyMaterial{};
  trellisproto::proto::RelayServerInfo relayInfo;
  bool isSignup = false;
  bool newAccount = false;
};

// Records every outcome, then runs `then` (as the network service would
// start its control connection). Network thread only.
// A password for startRequest.
inline trellis::foundation::SecretBytes secret(const std::string& text) {
  return trellis::foundation::SecretBytes(text.data(), text.size());
}

class RecordingSink : public trellisnet::AuthResultSink {
 public:
  void onSigninSucceeded(const std::string& email, std::string_view password,
                         const ::trellis::foundation::Key& accountKey,
                         const ::trellis::foundation::Key& lanKeyMaterial,
                         const trellisproto::proto::RelayServerInfo& relayInfo, bool isSignup,
                         bool newAccount) override {
    AuthOutcome outcome;
    outcome.kind = "succeeded";
    outcome.email = email;
    outcome.password = std::string(password);
    outcome.accountKey = accountKey;
    outcome.lanKeyMaterial = lanKeyMaterial;
    outcome.relayInfo = relayInfo;
    outcome.isSignup = isSignup;
    outcome.newAccount = newAccount;
    record(outcome);
  }
  void onBackgroundSigninSucceeded(const trellisproto::proto::RelayServerInfo& relayInfo) override {
    AuthOutcome outcome;
    outcome.kind = "background succeeded";
    outcome.relayInfo = relayInfo;
    record(outcome);
  }
  void onSignupFailed(int32_t code) override { recordFailure("signup failed", code); }
  void onSigninFailed(int32_t code) override { recordFailure("signin failed", code); }
  void onBackgroundSigninFailed(int32_t code) override { recordFailure("background failed", code); }

  std::vector<AuthOutcome> outcomes;
  std::function<void(const AuthOutcome&)> then;

 private:
  void recordFailure(const char* kind, int32_t code) {
    AuthOutcome outcome;
    outcome.kind = kind;
    outcome.code = code;
    record(outcome);
  }
  void record(const AuthOutcome& outcome) {
    outcomes.push_back(outcome);
    if (then) then(outcome);
  }
};

// One call the control connection made on its owner.
struct OwnerEvent {
  std::string kind;  // "connected", "disconnected", "relay request", "close all", "relay ticket"
  trellisnet::ClientId client;
  bool ticketHeld = false;   // as the connection reported it at the call
  bool authPending = false;  // whether the authentication connection had a request then
};

// Records every call with a snapshot of the state the test cares about.
// Network thread only.
class RecordingOwner : public trellisnet::ControlConnectionOwner {
 public:
  void onClientConnected(const trellisnet::ClientId& client) override {
    record("connected", client);
    if (connectedWait) ++waiting;
  }
  // As a manager without room: every client listed from now on waits.
  size_t relayedLinksWaitingForRoom() const override { return waiting; }
  bool connectedWait = false;
  size_t waiting = 0;
  void onClientDisconnected(const trellisnet::ClientId& client) override {
    record("disconnected", client);
  }
  void onRelayedConnectionRequest(const trellisnet::ClientId& client) override {
    record("relay request", client);
  }
  void closeAll() override { record("close all", {}); }
  void onRelayTicket() override { record("relay ticket", {}); }

  size_t count(const std::string& kind) const {
    size_t n = 0;
    for (const OwnerEvent& event : events) n += event.kind == kind;
    return n;
  }

  std::vector<OwnerEvent> events;
  std::function<bool()> ticketHeld = [] { return false; };
  std::function<bool()> authPending = [] { return false; };

 private:
  void record(const char* kind, const trellisnet::ClientId& client) {
    events.push_back({kind, client, ticketHeld(), authPending()});
  }
};

// PBKDF2-HMAC-SHA-256, one block, keyed with SHA-256 of the password, from
// libsodium's primitives: the hash the server must receive.
inline std::string expectedPasswordHash(const std::string& email, const std::string& password,
                                        int iterations = 20000) {
  std::array<uint8_t, 32> key;
  crypto_hash_sha256(key.data(), reinterpret_cast<const uint8_t*>(password.data()),
                     password.size());
  std::string salt = std::string(trellis::foundation::settings::signinSalt()) + email;
  salt.append("\x00\x00\x00\x01", 4);
  std::array<uint8_t, 32> u, t;
  crypto_auth_hmacsha256(u.data(), reinterpret_cast<const uint8_t*>(salt.data()), salt.size(),
                         key.data());
  t = u;
  for (int i = 1; i < iterations; ++i) {
    crypto_auth_hmacsha256(u.data(), u.data(), u.size(), key.data());
    for (size_t j = 0; j < t.size(); ++j) t[j] ^= u[j];
  }
  return std::string(reinterpret_cast<const char*>(t.data()), t.size());
}

// The fields of one protobuf encoding, by field number: the raw bytes of
// length-delimited fields, the value of varints. Fails the test on anything
// else or on a malformed encoding.
struct RawFields {
  std::map<int, std::string> bytes;
  std::map<int, uint64_t> varints;
  std::vector<int> order;
};

inline bool readVarint(const Bytes& data, size_t& at, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && at < data.size(); shift += 7) {
    const uint8_t byte = data[at++];
    value |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

inline RawFields rawFields(const Bytes& data) {
  RawFields fields;
  size_t at = 0;
  while (at < data.size()) {
    uint64_t key = 0, value = 0;
    if (!readVarint(data, at, key)) break;
    const int number = static_cast<int>(key >> 3);
    fields.order.push_back(number);
    if ((key & 7) == 0 && readVarint(data, at, value)) {
      fields.varints[number] = value;
    } else if ((key & 7) == 2 && readVarint(data, at, value) && value <= data.size() - at) {
      fields.bytes[number] = std::string(data.begin() + static_cast<long>(at),
                                         data.begin() + static_cast<long>(at + value));
      at += value;
    } else {
      ADD_FAILURE() << "unexpected wire type or truncated field " << number;
      break;
    }
  }
  return fields;
}

// The unsealed first frame of a relayed link: identifier, L = n + 16, a
// zero nonce, the payload in the clear, 16 zero bytes.
inline Bytes plainFrame(uint64_t identifier, const Bytes& payload) {
  Bytes frame(52 + payload.size(), 0);
  putBigEndian(frame.data(), identifier, 8);
  putBigEndian(frame.data() + 8, payload.size() + 16, 4);
  std::memcpy(frame.data() + 36, payload.data(), payload.size());
  return frame;
}

inline std::string bytesText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace testnet
