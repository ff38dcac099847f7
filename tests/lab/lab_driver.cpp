// lab_driver: one device of a lab test, run inside a host namespace of the
// lab (tests/lab/lab.sh), never in the machine's own network namespace: it
// binds all addresses and announces on every interface.
//
//   lab_driver --lan-key <64 hex digits> [--client-id <32 hex digits>]
//
// It runs LAN discovery with the given LAN key and client id (a random id
// when none is given) on its own event loop, on the main thread, until its
// standard input reaches end of file (the lab closes it to stop the driver;
// input from /dev/null stops it at once) or it is killed. At the end of its
// input it exits 0.
//
// Standard output carries the lines tests match, one event per line, flushed
// at once; their text is stable:
//   started <CLIENTID>
//   announce pass <n> <address>/<mask>...     (the interfaces of pass n)
//   discovered <CLIENTID> <address> <port>    (once per peer id)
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
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/random.h"
#include "net/client_id.h"
#include "net/dns_cache.h"
#include "net/event_loop.h"
#include "net/interfaces.h"
#include "net/io_watcher.h"
#include "net/lan_discovery.h"
#include "net/net_context.h"
#include "net/timer.h"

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
    if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--lan-key") {
      options.lanKey = keyFromHexString(value.c_str());
      haveKey = true;
    } else if (name == "--client-id") {
      options.clientId = clientIdFromHex(value);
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
  DriverContext(trellisnet::NetEventLoop& loop, const Options& options)
      : loop_(loop), timers_(loop), resolver_(loop), options_(options) {}

  trellisnet::NetEventLoop& eventLoop() override { return loop_; }
  trellisnet::TimerSource& timers() override { return timers_; }
  trellisnet::DnsResolutionCache& resolver() override { return resolver_; }
  ClientId ownClientId() const override { return options_.clientId; }
  Key lanKey() const override { return options_.lanKey; }
  Key accountKey() const override { return Key{}; }
  std::string email() const override { return std::string(); }
  trellisnet::ClientDescription clientDescription() const override {
    return {"lab driver", "", "", false};
  }
  std::string incomingDirectory() const override { return std::string(); }
  bool isOnMobileInternet() override { return false; }

 private:
  trellisnet::NetEventLoop& loop_;
  trellisnet::LibevTimerSource timers_;
  trellisnet::DnsResolutionCache resolver_;  // not started: nothing looks up a name yet
  const Options& options_;
};

class Device : public trellisnet::PeerDiscoveryListener {
 public:
  Device(trellisnet::NetEventLoop& loop, const Options& options)
      : loop_(loop),
        context_(loop, options),
        discovery_(context_, *this, {[this] { return listInterfacesOfPass(); }, nullptr}),
        input_([this](int) { readInput(); }) {}

  // On the network thread. "started" means discovery listens (or has
  // logged why it does not).
  void start() {
    discovery_.start();
    input_.start(loop_.loop(), STDIN_FILENO, trellisnet::IoWatcher::kRead);
    emit("started " + context_.ownClientId().toHexString());
  }

  void onPeerDiscovered(InternetAddress sender, int32_t tcpPort, const ClientId& id) override {
    if (!discovered_.insert(id).second) return;
    emit("discovered " + id.toHexString() + " " + sender.toString() + " " +
         std::to_string(tcpPort));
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

  // Input is read and dropped; its end stops the driver.
  void readInput() {
    char buffer[512];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) return;
    input_.stop();
    discovery_.stop();
    loop_.stop();
  }

  trellisnet::NetEventLoop& loop_;
  DriverContext context_;
  trellisnet::LanDiscovery discovery_;
  trellisnet::IoWatcher input_;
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
                 "usage: lab_driver --lan-key <64 hex digits> [--client-id <32 hex digits>]\n"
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
