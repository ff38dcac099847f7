// The authentication and control connections against a hostile server on
// 127.0.0.1: a listener of this process plays the server and answers as the
// input says. The resolver's look-up answers the authentication server's
// host name with 127.0.0.1 and refuses every other name; relay information
// always points at this process's control listener.
//
// Input: a mode byte. Mode bit 0 clear: the authentication connection, with
// a sign-up, a sign-in or a background sign-in (mode bits 1-2); set: the
// control connection, given usable relay information (its session key is
// random; 32 bytes of the input are skipped in its place, and the next one
// gives the ticket's length). Then operations, each starting with a byte:
//   0  the server sends a packet sealed as a real server seals it: a type
//      selector (auth: challenge, short challenge, sign-up answer, sign-in
//      answer, sign-up failure, sign-in failure, protocol mismatch; control:
//      5001, 5002, 5003, 5005, 5006; both: ping, pong, any type from the
//      next 4 bytes), then a length byte and the body (answers and client
//      lists are built from it)
//   1  the server sends raw bytes: a length byte and the bytes
//   2  the server closes the connection
//   3  the clock moves on by the next byte / 4 seconds
//   4  (auth) another request starts, its kind from the next byte
// After each operation the event loop runs until nothing moves.
//
// Checked: no log line holds the password, the account key, the session key
// or the challenge (raw or in hexadecimal); the bytes the server receives
// never hold the plain password; a user's request has at most one outcome,
// a background sign-in nothing after its success; the control connection
// hands its owner only clients of 16 bytes, and tickets only after a 5001.
#include <arpa/inet.h>
#include <ev.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/secret.h"
#include "foundation/settings.h"
#include "frame_codec.h"
#include "fuzz/fuzz_target.h"
#include "net/auth/auth_connection.h"
#include "net/auth/auth_result_sink.h"
#include "net/platform/dns_cache.h"
#include "net/platform/event_loop.h"
#include "net/relay/control_connection_owner.h"
#include "net/relay/server_control_connection.h"
#include "net/transport/net_context.h"
#include "net/transport/packet_frame.h"
#include "support/manual_timers.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/messages.h"

using namespace trellis::foundation;

namespace {

namespace proto = trellisproto::proto;
using testnet::Bytes;
using trellisnet::ClientId;

// Bounds the time one input takes, since settling after an operation really sleeps; bytes left
// over after the last operation are ignored.
constexpr int kMaxOperations = 24;
// Distinctive, so a match in a log line or in the received bytes is no coincidence, and above the
// 8 bytes below which check() skips a secret.
constexpr char kPassword[] = "fuzz-Password-7Q";
constexpr char kEmail[] = "fuzz@example.org";

// check() asks for both cases, since a log line could print a key in either.
std::string hex(const uint8_t* data, size_t size, bool upper) {
  static const char kUpper[] = "0123456789ABCDEF";
  static const char kLower[] = "0123456789abcdef";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Log lines of the current input.
std::mutex logMutex;
// Guarded by logMutex here, in the Session constructor that empties it and in check(), which
// copies it.
std::vector<std::string> logLines;
void captureLog(void*, int32_t, const char* text) {
  std::lock_guard<std::mutex> lock(logMutex);
  logLines.emplace_back(text);
}

int listenLoopback() {
  // Non-blocking, so that accept4 returns at once when no client waits; settle() and
  // drainBacklog() rely on that.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one and portOf() finds out which. Several fuzzing
  // processes can thus run side by side.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fuzzCheck(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(fd, 16) == 0,
            "cannot listen on 127.0.0.1");
  return fd;
}
int portOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// What is kept from one input to the next: the event loop, the resolver and both listeners. loop
// is declared before resolver because members are built in that order and the resolver is given
// the loop.
struct Process {
  Process()
      : resolver(loop,
                 [](const std::string& host, std::vector<trellisnet::InternetAddress>& out) {
                   if (host != settings::defaultAuthServerHost()) {
                     return trellisnet::DnsResolutionState::HostNotFound;
                   }
                   out = {trellisnet::InternetAddress::loopback()};
                   return trellisnet::DnsResolutionState::Resolved;
                 }),
        authListener(listenLoopback()),
        controlListener(listenLoopback()) {
    resolver.start();
    setLogSink(nullptr, &captureLog);
  }
  trellisnet::NetEventLoop loop;
  trellisnet::DnsResolutionCache resolver;
  int authListener;
  int controlListener;
};
Process& process() {
  // Held by a pointer that is not deleted, so no destructor runs at exit while something may still
  // use the loop or the sink.
  static Process* const instance = new Process();  // never destroyed
  return *instance;
}

// The surroundings the connections see. Loop and resolver are shared by the whole process, while
// timers and client id belong to one input, so no timer is carried over to the next.
class FuzzContext : public trellisnet::NetContext {
 public:
  trellisnet::NetEventLoop& eventLoop() override { return process().loop; }
  trellisnet::TimerSource& timers() override { return timers_; }
  trellisnet::DnsResolutionCache& resolver() override { return process().resolver; }
  ClientId ownClientId() const override { return id_; }
  std::string email() const override { return kEmail; }
  ::Key lanKey() const override { return ::Key{}; }
  ::Key accountKey() const override { return accountKey_; }
  trellisnet::ClientDescription clientDescription() const override {
    return {"Desk", "Linux", "v3", false};
  }
  std::string incomingDirectory() const override { return "/nonexistent/incoming/"; }
  bool isOnMobileInternet() override { return false; }
  std::optional<int64_t> takeExpectedFile(const ClientId&, const std::string&) override {
    return std::nullopt;
  }
  void forgetExpectedFiles(const ClientId&) override {}

  ManualTimerSource& manual() { return timers_; }
  ::Key accountKey_ = [] {
    ::Key key;
    // A fixed pattern from 0xC0 to 0xDF. Session adds it to the secrets searched for in the log.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xC0 + i);
    return key;
  }();

 private:
  ManualTimerSource timers_;
  ClientId id_ = ClientId::random();
};

// Counts outcomes per request.
class FuzzSink : public trellisnet::AuthResultSink {
 public:
  void onSigninSucceeded(const std::string&, std::string_view password, const Key&, const Key&,
                         const proto::RelayServerInfo&, bool, bool) override {
    // The password must come back exactly as it was given to startRequest.
    fuzzCheck(password == kPassword, "the success handed over another password");
    userOutcome();
  }
  void onBackgroundSigninSucceeded(const proto::RelayServerInfo&) override {
    fuzzCheck(background && !backgroundDone, "a background success out of turn");
    backgroundDone = true;
  }
  void onSignupFailed(int32_t) override { userOutcome(); }
  void onSigninFailed(int32_t) override { userOutcome(); }
  void onBackgroundSigninFailed(int32_t code) override {
    fuzzCheck(background && !backgroundDone, "a background failure after its success");
    // Codes 1 and 2 are counted as final, so nothing may follow them. After another code the
    // request stays open here, and a later success or failure is accepted.
    if (code == 1 || code == 2) backgroundDone = true;
  }

  // Called before the connection is told to start, so an outcome reported from inside that call is
  // already counted for the new request.
  void started(bool isBackground) {
    background = isBackground;
    backgroundDone = false;
    outcomes = 0;
  }

  bool background = false;
  bool backgroundDone = false;
  int outcomes = 0;

 private:
  void userOutcome() {
    fuzzCheck(!background, "a user outcome for a background sign-in");
    fuzzCheck(++outcomes <= 1, "two outcomes for one request");
  }
};

// Holds a reference to Session's pointer, not the pointer's value: the owner has to exist before
// the control connection, and the pointer is filled in once that is built.
class FuzzOwner : public trellisnet::ControlConnectionOwner {
 public:
  explicit FuzzOwner(const trellisnet::ServerControlConnection*& control) : control_(control) {}
  void onClientConnected(const ClientId&) override {}
  void onClientDisconnected(const ClientId&) override {}
  void onRelayedConnectionRequest(const ClientId&) override {}
  void closeAll() override {}
  void onRelayTicket() override {
    // Checked at the moment of the report, when the ticket has to be available to the owner.
    fuzzCheck(control_ != nullptr && control_->ticketHeld(), "a ticket reported but not held");
  }

 private:
  const trellisnet::ServerControlConnection*& control_;
};

// One input from start to end. The constructor opens the chosen connection, run() carries out the
// operations, and the destructor takes the connections down and checks the log a last time. The
// class plays the server too: peer_ is its end of the socket.
class Session {
 public:
  explicit Session(FuzzInput& input) : input_(input) {
    {
      std::lock_guard<std::mutex> lock(logMutex);
      // Lines of the previous input must not be searched for the secrets of this one.
      logLines.clear();
    }
    const uint8_t mode = input.byte();
    control_ = (mode & 1) != 0;
    // Built for the control connection as well, whose constructor takes it.
    auth_ = std::make_unique<trellisnet::AuthConnection>(context_, sink_,
                                                         portOf(process().authListener));
    connection_ = std::make_unique<trellisnet::ServerControlConnection>(context_, owner_, *auth_);
    // Set before connecting, because FuzzOwner looks through this pointer when a ticket is
    // reported.
    controlView_ = connection_.get();
    secrets_.push_back(std::string(kPassword));
    secrets_.push_back(std::string(reinterpret_cast<const char*>(context_.accountKey_.data()), 32));
    if (control_) {
      // Random, not from the input: a fuzzer could otherwise pick a "secret"
      // that is the text of an ordinary log line.
      input.bytes(32);
      std::string key(32, '\0');
      randombytes_buf(key.data(), key.size());
      sessionKey_ = key;
      secrets_.push_back(key);
      const size_t ticketPayload = input.byte() % 64;
      // A 36-byte header and up to 63 bytes behind it, with the payload size written at offset 8.
      // An input byte of 8 gives a ticket of 44 bytes whose length field says 8.
      std::string ticket(36 + ticketPayload, '\x7E');
      testnet::putBigEndian(reinterpret_cast<uint8_t*>(ticket.data()) + 8, ticketPayload, 4);
      proto::RelayServerInfo info;
      info.set_address("127.0.0.1");
      info.set_port(static_cast<uint32_t>(portOf(process().controlListener)));
      info.set_ticket(ticket);
      info.mutable_shared_info()->set_session_key(key);
      info.mutable_shared_info()->set_client_nonce_prefix(std::string(16, '\x21'));
      info.mutable_shared_info()->set_server_nonce_prefix(std::string(16, '\x42'));
      // Has to equal the server nonce prefix set above, as sealed() builds its nonces from it;
      // otherwise the client could not open the frames.
      std::memset(serverNonceId_.data(), 0x42, serverNonceId_.size());
      connection_->connectWithRelayInfo(info);
    } else {
      // The remainder folds the upper mode bits onto the three kinds: mode 4 gives 2, a background
      // sign-in, and mode 6 gives 0, a sign-up.
      startRequest((mode >> 1) % 3);
    }
    settle();
  }
  ~Session() {
    // The control connection goes first because it was built on *auth_.
    connection_.reset();
    auth_.reset();
    if (peer_ >= 0) close(peer_);
    // A connection left waiting would be accepted by the next input as its own.
    drainBacklog();
    // Runs after the teardown, so lines logged by the destructors are searched too.
    check();
  }

  void startRequest(uint8_t kind) {
    if (kind == 2) {
      sink_.started(true);
      auth_->startBackgroundSignin();
    } else {
      sink_.started(false);
      auth_->startRequest(
          kind == 0 ? trellisnet::AuthRequestType::SIGNUP : trellisnet::AuthRequestType::SIGNIN,
          kEmail, SecretBytes::fromText(kPassword));
    }
  }

  void run() {
    for (int i = 0; i < kMaxOperations && !input_.atEnd(); ++i) {
      switch (input_.byte() % 5) {
        case 0:
          sealed();
          break;
        case 1:
          // The inner call runs first and gives the length, 0 to 255.
          sendRaw(input_.bytes(input_.byte()));
          break;
        case 2:
          if (peer_ >= 0) close(peer_);
          peer_ = -1;
          // The session key itself is kept; a new connection in authentication mode replaces it
          // once its init is read.
          haveInit_ = false;
          break;
        case 3:
          // Quarter seconds on the manual timers: a byte of 255 moves them on by 63.75 seconds
          // without waiting.
          context_.manual().advance(input_.byte() / 4.0);
          break;
        case 4:
          // On the control connection this operation does nothing and takes no kind byte from the
          // input.
          if (!control_) startRequest(input_.byte() % 3);
          break;
      }
      settle();
      check();
    }
  }

 private:
  // Runs the loop and the server's reading until nothing moves.
  void settle() {
    // At least ten rounds run, and from the tenth on the first quiet one ends the loop. Quiet
    // rounds before that sleep 200 microseconds, which gives work outside this thread time to
    // arrive; with nothing to do that is 1.8 ms. The limit of 64 stops a client that keeps
    // reconnecting or sending.
    for (int round = 0; round < 64; ++round) {
      ev_run(process().loop.loop(), EVRUN_NOWAIT);
      bool moved = acceptIfWaiting();
      // readClient() stands first on purpose: the other way round, an accepted connection would
      // short-circuit the read.
      moved = readClient() || moved;
      if (!moved && round > 8) break;
      if (!moved) usleep(200);
    }
  }

  bool acceptIfWaiting() {
    const int listener = control_ ? process().controlListener : process().authListener;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    // The server keeps one connection at a time. A new one drops the old and starts with an empty
    // buffer and counter 1, since these belong to a single connection.
    if (peer_ >= 0) close(peer_);
    peer_ = fd;
    received_.clear();
    haveInit_ = false;
    serverCounter_ = 1;
    return true;
  }

  // Connections left in the backlog (a client the input never served).
  static void drainBacklog() {
    for (const int listener : {process().authListener, process().controlListener}) {
      for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
    }
  }

  bool readClient() {
    if (peer_ < 0) return false;
    uint8_t buffer[8192];
    const ssize_t n = recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT);
    // End of stream and "nothing there yet" are treated alike: neither counts as movement, and
    // peer_ stays open until it is replaced or closed.
    if (n <= 0) return false;
    received_.insert(received_.end(), buffer, buffer + n);
    // The whole stream is searched again, not just the new part, so a password split over two
    // reads is found.
    const std::string all(received_.begin(), received_.end());
    fuzzCheck(all.find(kPassword) == std::string::npos, "the plain password went to the server");
    if (!control_ && !haveInit_) learnSessionKey();
    return true;
  }

  // The init: the client's session key, sealed with the handshake key.
  void learnSessionKey() {
    // The frame may arrive in pieces. Until the header, and then the whole frame, is there, this
    // returns and the next read tries again.
    if (received_.size() < 36) return;
    // 36 header bytes and the length field, which already includes the tag.
    const size_t frameBytes = 36 + testnet::getBigEndian(received_.data() + 8, 4);
    if (received_.size() < frameBytes) return;
    testnet::FrameKey handshakeKey{};
    const std::string keyHex = settings::authHandshakeKeyHex();
    for (size_t i = 0; i < handshakeKey.size(); ++i) {
      // Two digits make one byte: byte 1 comes from characters 2 and 3.
      handshakeKey[i] = static_cast<uint8_t>(std::stoi(keyHex.substr(2 * i, 2), nullptr, 16));
    }
    testnet::OpenedFrame opened;
    const Bytes frame(received_.begin(), received_.begin() + static_cast<long>(frameBytes));
    if (!testnet::openFrame(frame, handshakeKey, opened) || opened.payload.size() < 4) return;
    proto::AuthClientInitHandshakeMessage init;
    // The first 4 bytes of the payload are the message type, which is skipped without being
    // compared.
    if (!trellisproto::parseFromArray(init, opened.payload.data() + 4, opened.payload.size() - 4) ||
        init.session_key().size() != 32) {
      return;
    }
    sessionKey_ = init.session_key();
    // From here on the client's own key must not show up in the log either.
    secrets_.push_back(sessionKey_);
    randombytes_buf(serverNonceId_.data(), serverNonceId_.size());
    haveInit_ = true;
  }

  void sendRaw(const std::string& bytes) {
    // MSG_NOSIGNAL keeps a client that has gone away from ending the process with SIGPIPE. The
    // result is ignored, so bytes that do not fit into the socket buffer are lost.
    if (peer_ >= 0) send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Makes a frame that the client can decrypt, so the input reaches the message handling behind
  // the cryptography. The body from the input mostly serves as a seed: the builders below derive
  // well-formed or slightly wrong messages from it.
  void sealed() {
    const uint8_t selector = input_.byte();
    std::string body = input_.bytes(input_.byte());
    uint32_t type = 0;
    if (control_) {
      static const uint32_t kTypes[] = {5001, 5002, 5003, 5005, 5006, 100, 101};
      // Selector 0 gives 5001 and 4 gives 5006; from 7 up the type itself is read from the input.
      type = selector < 7 ? kTypes[selector] : input_.u32();
      // The range also takes in 5004, which only a type read from the input can reach.
      if (type >= 5002 && type <= 5006) body = clients(body);
      if (type == 5001) body = ticket(body);
    } else {
      static const uint32_t kTypes[] = {8001, 8001, 8002, 8004, 8003, 8005, 8006, 100, 101};
      type = selector < 9 ? kTypes[selector] : input_.u32();
      if (selector == 0) body = challenge(body, 16);
      // 0 to 19 bytes: a body of 5 gives a challenge of 5, while one of 16 gives the full length
      // after all.
      if (selector == 1) body = challenge(body, body.size() % 20);
      if (selector == 2 || selector == 3) body = success(body, selector == 2);
      if (selector == 4 || selector == 5) body = failure(body);
    }
    // Comes after the input has been read, so the same bytes mean the same operations whether or
    // not the packet can be sent.
    if (sessionKey_.size() != 32 || peer_ < 0) return;
    testnet::FrameKey key{};
    std::memcpy(key.data(), sessionKey_.data(), key.size());
    Bytes payload(4);
    testnet::putBigEndian(payload.data(), type, 4);
    payload.insert(payload.end(), body.begin(), body.end());
    const uint64_t identifier =
        control_ ? trellisnet::ControlProtocolId : trellisnet::AuthProtocolId;
    const Bytes frame = testnet::sealFrame(
        identifier, key, testnet::nonceOf(serverNonceId_, serverCounter_++), payload);
    sendRaw(std::string(frame.begin(), frame.end()));
  }

  std::string challenge(const std::string&, size_t size) {
    // Random for the reason the session key is.
    std::string value(size, '\0');
    randombytes_buf(value.data(), value.size());
    secrets_.push_back(value);
    proto::AuthServerChallengeMessage message;
    message.set_challenge(value);
    // The partial form serialises a message even when required fields are not set.
    return message.SerializePartialAsString();
  }
  static proto::RelayServerInfo relayInfo(const std::string& seed) {
    proto::RelayServerInfo info;
    info.set_address("127.0.0.1");
    info.set_port(static_cast<uint32_t>(portOf(process().controlListener)));
    std::string ticket(36 + seed.size() % 16, '\x11');
    // The last argument is the width of the field. With 2, just the upper half is written and the
    // filler 0x11 stays below it: a seed of 5 bytes gives 00 05 11 11, a length far beyond the
    // ticket's 5 bytes of payload.
    testnet::putBigEndian(reinterpret_cast<uint8_t*>(ticket.data()) + 8, ticket.size() - 36,
                          seed.size() % 3 == 0 ? 4 : 2);
    info.set_ticket(ticket);
    // An odd seed length gives a key of 31 bytes, one too short.
    info.mutable_shared_info()->set_session_key(std::string(32 - seed.size() % 2, '\x55'));
    info.mutable_shared_info()->set_client_nonce_prefix(std::string(16, '\x01'));
    info.mutable_shared_info()->set_server_nonce_prefix(std::string(16, '\x02'));
    return info;
  }
  std::string success(const std::string& seed, bool signup) {
    // 32, 31 or 30 bytes, so two lengths out of three are wrong for a key.
    const std::string key(32 - seed.size() % 3, '\x77');
    if (signup) {
      proto::AuthServerSignupResponse answer;
      answer.set_account_key(key);
      answer.set_lan_key_material(key);
      *answer.mutable_relay_server_info() = relayInfo(seed);
      answer.set_already_registered(seed.size() % 2 == 0);
      return answer.SerializePartialAsString();
    }
    proto::AuthServerSigninResponse answer;
    answer.set_account_key(key);
    answer.set_lan_key_material(key);
    *answer.mutable_relay_server_info() = relayInfo(seed);
    return answer.SerializePartialAsString();
  }
  static std::string failure(const std::string& seed) {
    static const int kReasons[] = {1, 2, 125, 126, 127};
    proto::AuthServerSigninFailed failed;
    failed.set_reason(static_cast<proto::AuthServerSigninFailed::SigninFailureReason>(
        kReasons[seed.empty() ? 0 : static_cast<uint8_t>(seed[0]) % 5]));
    return failed.SerializePartialAsString();
  }
  static std::string clients(const std::string& seed) {
    proto::ConnectedClientsMessage message;
    // Takes 17 bytes per client, four clients at most. A full piece is cut to a valid 16-byte id,
    // and a shorter last piece stays as it is: 20 bytes give one id of 16 and one of 3, which the
    // client has to cope with.
    for (size_t i = 0; i + 1 <= seed.size() && i < 64; i += 17) {
      const std::string id = seed.substr(i, 17);
      message.add_clients()->set_client_id(id.size() == 17 ? id.substr(0, 16) : id);
    }
    return message.SerializePartialAsString();
  }
  static std::string ticket(const std::string& seed) {
    proto::SlaveConnectionTicket message;
    // 32 bytes fill both halves; 20 give 16 and 4, and 16 or fewer leave the second empty.
    message.set_ticket_part_1(seed.substr(0, 16));
    message.set_ticket_part_2(seed.size() > 16 ? seed.substr(16, 16) : std::string());
    return message.SerializePartialAsString();
  }

  void check() {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(logMutex);
      // Copied under the lock and searched after its release, so the sink is not held up during
      // the search.
      lines = logLines;
    }
    for (const std::string& line : lines) {
      for (const std::string& secret : secrets_) {
        // Short challenges could turn up in an ordinary line by chance, and an empty one is found
        // in every line.
        if (secret.size() < 8) continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(secret.data());
        fuzzCheck(line.find(secret) == std::string::npos, "a secret in a log line");
        fuzzCheck(line.find(hex(bytes, secret.size(), true)) == std::string::npos &&
                      line.find(hex(bytes, secret.size(), false)) == std::string::npos,
                  "a secret in hexadecimal in a log line");
      }
    }
  }

  FuzzInput& input_;
  bool control_ = false;
  FuzzContext context_;
  FuzzSink sink_;
  const trellisnet::ServerControlConnection* controlView_ = nullptr;
  // Declared after controlView_, to which it is bound, and before the connections, which are given
  // the owner.
  FuzzOwner owner_{controlView_};
  std::unique_ptr<trellisnet::AuthConnection> auth_;
  std::unique_ptr<trellisnet::ServerControlConnection> connection_;
  int peer_ = -1;
  Bytes received_;
  bool haveInit_ = false;
  // Empty until the client's init has been read in authentication mode; sealed() sends nothing
  // until it holds 32 bytes.
  std::string sessionKey_;
  std::array<uint8_t, 16> serverNonceId_{};
  uint64_t serverCounter_ = 1;
  std::vector<std::string> secrets_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Sets up the listeners and the log sink before the session needs them; later inputs find them
  // ready.
  process();
  FuzzInput input(data, size);
  Session session(input);
  session.run();
  return 0;
}

// Seeds: each request through a challenge to a success and to each failure,
// and the control connection through a ticket and client lists.
void writeFuzzSeeds(FuzzSeedSink& seeds) {
  // Operation 0, selector 0, length 16 and 16 bytes of body. challenge() ignores the text, but the
  // bytes must be there for the next operation to start in the right place.
  const std::string challenge = {0,   0,   16,  'c', 'h', 'a', 'l', 'l', 'e', 'n',
                                 'g', 'e', '-', 's', 'e', 'e', 'd', '!', '!'};
  for (uint8_t kind = 0; kind < 3; ++kind) {
    // Shifted past bit 0, which stays clear to choose the authentication connection; the
    // constructor's (mode >> 1) % 3 gives kind back.
    const std::string mode(1, static_cast<char>(kind << 1));
    // The body is empty, and a seed of length 0 makes success() build keys of full length and a
    // ticket whose length field is right.
    seeds.add("request-" + std::to_string(kind) + "-success",
              mode + challenge + std::string{0, static_cast<char>(kind == 0 ? 2 : 3), 0});
    // The digit is an index into the five reasons of failure(), not the reason code itself.
    for (char reason = 0; reason < 5; ++reason) {
      seeds.add("request-" + std::to_string(kind) + "-failure-" + std::to_string(reason),
                mode + challenge + std::string{0, static_cast<char>(kind == 0 ? 4 : 5), 1, reason});
    }
    seeds.add("request-" + std::to_string(kind) + "-mismatch", mode + std::string{0, 6, 0});
    // After the challenge the server closes, and 100 / 4 = 25 seconds pass on the timers, enough
    // to set off whatever is due by then.
    seeds.add("request-" + std::to_string(kind) + "-drop",
              mode + challenge + std::string{2, 3, 100});
  }
  std::string control(1, 1);
  control += std::string(32, '\x5C');
  // The ticket in the relay information gets 8 bytes of payload.
  control += std::string(1, 8);
  // Selector 0 is 5001, and 32 bytes fill both ticket halves.
  std::string ticket = {0, 0, 32};
  ticket += std::string(32, 'T');
  // Selector 1 is 5002, and 34 bytes make two clients.
  std::string list = {0, 1, 34};
  list += std::string(34, 'L');
  // Then a 5006 with a single client, and the server closes the connection.
  seeds.add("control-ticket-and-clients", control + ticket + list + std::string{0, 4, 17} +
                                              std::string(17, 'R') + std::string{2});
}
