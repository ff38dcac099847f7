// lab_driver: one device of a lab test, run inside a host namespace of the
// lab (tests/lab/lab.sh), never in the machine's own network namespace: it
// binds all addresses and announces on every interface.
//
//   lab_driver --lan-key <64 hex digits> [--client-id <32 hex digits>]
//              [--name <word>] [--wait-for-go]
//              [--signup|--signin <email> <password>]
//
// It runs LAN discovery and the peer connection manager (its listener on
// 0.0.0.0:30001) with the given LAN key and client id (a random id when none
// is given) on its own event loop, on the main thread, until its standard
// input reaches end of file (the lab closes it to stop the driver; input
// from /dev/null stops it at once) or it is killed. At the end of its input
// it stops the manager (every connected peer is reported gone) and exits 0.
// `--name` is the first description string its welcome carries (default
// "lab-driver"). With `--wait-for-go` the listener and discovery start only
// at the input line "go", so that several devices can start at one moment.
// With `--signup` or `--signin` it then signs up or in with the
// authentication server (the build's default host name, which the lab's
// hosts files point at the server namespace, port 30002) and connects the
// control connection with the answer's relay information, for relayed
// links; a lost control connection signs in again in the background. The
// LAN key stays the one given.
// Received files and long messages are spooled in a
// temporary directory of its own, removed at the end.
//
// Standard output carries the lines tests match, one event per line, flushed
// at once; their text is stable:
//   started <CLIENTID>
//   announce pass <n> <address>/<mask>...     (the interfaces of pass n)
//   discovered <CLIENTID> <address> <port>    (once per peer id)
//   connected <CLIENTID> <name> local|relayed (the host's new-connection call)
//   link <CLIENTID> <description>             (right after: the link's log prefix)
//   closed <CLIENTID>                         (the host's connection-closed call)
//   welcome <CLIENTID> internet=<0|1> mobile=<0|1>   (posted to the sync engine)
//   goodbye <CLIENTID>                        (posted to the sync engine)
//   message <CLIENTID> <type>                 (any other record posted)
//   signed in                                 (sign-up or sign-in succeeded)
//   signin failed <code>                      (sign-up or sign-in failed)
// Commands on standard input, one per line:
//   notify <CLIENTID>   sends that peer a NotifyUpdatedMetadataMessage (1001)
//   go                  starts the listener and discovery (--wait-for-go)
// Standard error carries the library's log lines as "V <text>" or "E <text>".
// A usage error prints "usage: ..." to standard error and exits 2.
//
// Later lab tests extend it: a new device behaviour is a new option, and a
// new event a new kind of output line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/random.h"
#include "net/auth/auth_connection.h"
#include "net/auth/auth_result_sink.h"
#include "net/discovery/lan_discovery.h"
#include "net/peer/peer_connection.h"
#include "net/peer/peer_connection_manager.h"
#include "net/peer/peer_link_events.h"
#include "net/platform/client_id.h"
#include "net/platform/dns_cache.h"
#include "net/platform/event_loop.h"
#include "net/platform/interfaces.h"
#include "net/platform/io_watcher.h"
#include "net/platform/timer.h"
#include "net/transport/net_context.h"
#include "trellisproto/messages.h"

using namespace trellis::foundation;

namespace {

using trellisnet::ClientId;
using trellisnet::InternetAddress;

// One line on standard output, whole and at once.
void emit(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void logToStandardError(void*, int32_t level, const char* text) {
  std::fprintf(stderr, "%c %s\n", static_cast<char>(level), text);
  std::fflush(stderr);
}

struct Options {
  Key lanKey{};
  ClientId clientId = ClientId::random();
  std::string name = "lab-driver";
  bool waitForGo = false;
  trellisnet::AuthRequestType signin = trellisnet::AuthRequestType::NONE;
  std::string email;
  std::string password;
};

ClientId clientIdFromHex(const std::string& text) {
  ClientId id;
  if (text.size() != 2 * id.bytes.size()) throw std::invalid_argument("client id: 32 hex digits");
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    const std::string pair = text.substr(2 * i, 2);
    char* end = nullptr;
    const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) throw std::invalid_argument("client id: 32 hex digits");
    id.bytes[i] = static_cast<uint8_t>(value);
  }
  return id;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  bool haveKey = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--wait-for-go") {
      options.waitForGo = true;
      continue;
    }
    if (name == "--signup" || name == "--signin") {
      if (i + 2 >= argc) throw std::invalid_argument(name + " needs an e-mail and a password");
      options.signin = name == "--signup" ? trellisnet::AuthRequestType::SIGNUP
                                          : trellisnet::AuthRequestType::SIGNIN;
      options.email = argv[++i];
      options.password = argv[++i];
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--lan-key") {
      options.lanKey = keyFromHexString(value.c_str());
      haveKey = true;
    } else if (name == "--client-id") {
      options.clientId = clientIdFromHex(value);
    } else if (name == "--name") {
      options.name = value;
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (!haveKey) throw std::invalid_argument("--lan-key is required");
  return options;
}

// The device's state as the network classes read it.
class DriverContext : public trellisnet::NetContext {
 public:
  DriverContext(trellisnet::NetEventLoop& loop, const Options& options, std::string incoming)
      : loop_(loop),
        timers_(loop),
        resolver_(loop),
        options_(options),
        incoming_(std::move(incoming)) {
    // Only a device that signs in looks a name up: the authentication
    // server's, which the lab's hosts file answers.
    if (options.signin != trellisnet::AuthRequestType::NONE) resolver_.start();
  }

  trellisnet::NetEventLoop& eventLoop() override { return loop_; }
  trellisnet::TimerSource& timers() override { return timers_; }
  trellisnet::DnsResolutionCache& resolver() override { return resolver_; }
  ClientId ownClientId() const override { return options_.clientId; }
  Key lanKey() const override { return options_.lanKey; }
  Key accountKey() const override { return accountKey_; }
  std::string email() const override { return email_; }
  trellisnet::ClientDescription clientDescription() const override {
    return {options_.name, "lab", "", false};
  }
  std::string incomingDirectory() const override { return incoming_; }
  bool isOnMobileInternet() override { return false; }
  // Receives no files: nothing is ever requested.
  std::optional<int64_t> takeExpectedFile(const trellisnet::ClientId&,
                                          const std::string&) override {
    return std::nullopt;
  }
  void forgetExpectedFiles(const trellisnet::ClientId&) override {}

  // What a successful sign-in leaves for the background sign-ins.
  void setAccount(std::string email, const Key& accountKey) {
    email_ = std::move(email);
    accountKey_ = accountKey;
  }

 private:
  trellisnet::NetEventLoop& loop_;
  trellisnet::LibevTimerSource timers_;
  trellisnet::DnsResolutionCache resolver_;  // started only to sign in
  const Options& options_;
  std::string incoming_;
  std::string email_;
  Key accountKey_{};
};

// A fresh directory for received files, removed with everything in it.
class SpoolDirectory {
 public:
  SpoolDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "trellis-lab-driver-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no spool directory");
    path_ = pattern;
  }
  ~SpoolDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  SpoolDirectory(const SpoolDirectory&) = delete;
  SpoolDirectory& operator=(const SpoolDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Device : public trellisnet::PeerDiscoveryListener,
               public trellisnet::PeerLinkEvents,
               public trellisnet::AuthResultSink {
 public:
  Device(trellisnet::NetEventLoop& loop, const Options& options)
      : loop_(loop),
        options_(options),
        context_(loop, options, spool_.path()),
        discovery_(context_, *this, {[this] { return listInterfacesOfPass(); }, nullptr}),
        auth_(context_, *this),
        manager_(context_, *this, auth_),
        input_([this](int) { readInput(); }) {}

  // On the network thread. "started" means discovery and the listener run
  // (or have logged why they do not).
  void start() {
    if (!options_.waitForGo) go();
    input_.start(loop_.loop(), STDIN_FILENO, trellisnet::IoWatcher::kRead);
    emit("started " + context_.ownClientId().toHexString());
  }

  void onPeerDiscovered(InternetAddress sender, int32_t tcpPort, const ClientId& id) override {
    if (discovered_.insert(id).second) {
      emit("discovered " + id.toHexString() + " " + sender.toString() + " " +
           std::to_string(tcpPort));
    }
    manager_.onPeerDiscovered(sender, tcpPort, id);
  }

  void postToSync(trellisnet::OutgoingMessage&& record) override {
    const std::string peer = record.peer.toHexString();
    if (record.type == trellisproto::MSG_WELCOME) {
      const auto& welcome =
          dynamic_cast<const trellisproto::proto::SyncLayerWelcomeMessage&>(*record.message);
      emit("welcome " + peer + " internet=" + (welcome.internet() ? "1" : "0") +
           " mobile=" + (welcome.mobile() ? "1" : "0"));
    } else if (record.type == trellisproto::MSG_SYNC_LAYER_GOODBYE) {
      emit("goodbye " + peer);
    } else {
      emit("message " + peer + " " + std::to_string(record.type));
    }
  }
  void notifyNewConnection(const trellisnet::PeerToPeerConnection& link, const std::string& info1,
                           const std::string&, bool) override {
    emit("connected " + link.peerId().toHexString() + " " + info1 + " " +
         (link.isRelayed() ? "relayed" : "local"));
    emit("link " + link.peerId().toHexString() + " " + link.description());
  }
  // As the network service does: a lost LAN link makes this device announce
  // itself again soon and tell the control server it is active.
  void notifyConnectionClosed(const trellisnet::PeerToPeerConnection& link) override {
    emit("closed " + link.peerId().toHexString());
    if (!link.isRelayed()) {
      discovery_.resetAnnounceInterval();
      manager_.sendUserActive();
    }
  }

 private:
  std::vector<trellisnet::InterfaceEntry> listInterfacesOfPass() {
    std::vector<trellisnet::InterfaceEntry> entries = trellisnet::listInterfaces();
    std::string line = "announce pass " + std::to_string(++passes_);
    for (const auto& entry : entries) {
      // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict
      // for " " + std::string.
      line += ' ';
      line += entry.address.toString();
      line += '/';
      line += entry.mask.toString();
    }
    emit(line);
    return entries;
  }

  // Commands, one per line; the end of the input stops the driver.
  void readInput() {
    char buffer[512];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) {
      pendingInput_.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pendingInput_.find('\n')) != std::string::npos;) {
        try {
          runCommand(pendingInput_.substr(0, end));
        } catch (const std::exception& e) {
          std::fprintf(stderr, "bad command: %s\n", e.what());
        }
        pendingInput_.erase(0, end + 1);
      }
      return;
    }
    input_.stop();
    auth_.stop();
    manager_.stop();
    discovery_.stop();
    loop_.stop();
  }

  void go() {
    manager_.startListening();
    discovery_.start();
    if (options_.signin != trellisnet::AuthRequestType::NONE) {
      auth_.startRequest(options_.signin, options_.email,
                         SecretBytes(options_.password.data(), options_.password.size()));
    }
  }

  // As the network service does with the outcomes it needs here.
  void onSigninSucceeded(const std::string& email, std::string_view, const Key& accountKey,
                         const Key&, const trellisproto::proto::RelayServerInfo& relayInfo, bool,
                         bool) override {
    emit("signed in");
    context_.setAccount(email, accountKey);
    manager_.controlChannel().setReconnectWanted();
    manager_.controlChannel().connectWithRelayInfo(relayInfo);
  }
  void onBackgroundSigninSucceeded(const trellisproto::proto::RelayServerInfo& relayInfo) override {
    manager_.controlChannel().connectWithRelayInfo(relayInfo);
  }
  void onSignupFailed(int32_t code) override { emit("signin failed " + std::to_string(code)); }
  void onSigninFailed(int32_t code) override { emit("signin failed " + std::to_string(code)); }
  void onBackgroundSigninFailed(int32_t) override {}

  void runCommand(const std::string& line) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == "notify") {
      auto message = std::make_unique<trellisproto::proto::NotifyUpdatedMetadataMessage>();
      message->set_database_id("lab");
      manager_.sendToPeer(trellisnet::OutgoingMessage(clientIdFromHex(argument),
                                                      trellisproto::MSG_NOTIFY_UPDATED_METADATA,
                                                      std::move(message)));
    } else if (command == "go") {
      go();
    } else if (!command.empty()) {
      std::fprintf(stderr, "unknown command: %s\n", line.c_str());
    }
  }

  trellisnet::NetEventLoop& loop_;
  const Options& options_;
  SpoolDirectory spool_;
  DriverContext context_;
  trellisnet::LanDiscovery discovery_;
  trellisnet::AuthConnection auth_;  // before the manager: its control connection uses it
  trellisnet::PeerConnectionManager manager_;
  trellisnet::IoWatcher input_;
  std::string pendingInput_;
  std::set<ClientId> discovered_;
  int passes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  setLogSink(nullptr, &logToStandardError);
  Options options;
  try {
    options = parseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "usage: lab_driver --lan-key <64 hex digits> [--client-id <32 hex digits>]"
                 " [--name <word>] [--wait-for-go]\n"
                 "                  [--signup|--signin <email> <password>]\n"
                 "%s\n",
                 e.what());
    return 2;
  }
  trellisnet::NetEventLoop loop;
  Device device(loop, options);
  loop.post([&device] { device.start(); });
  loop.run();
  setLogSink(nullptr, nullptr);
  return 0;
}
