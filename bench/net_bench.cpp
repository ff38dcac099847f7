// Network throughput: sealing and opening 65,000-byte packets (the largest
// of an established peer link), raw TCP over 127.0.0.1, and a file sent
// through one PacketBasedTcpConnection over 127.0.0.1 to a receiving
// connection that opens every frame and discards the data.
//
// The transfer is compared with its limit, the lowest of raw TCP, the seal
// rate and the open rate (sender and receiver run on network threads of
// their own); the goal is 70% of that limit or more. The sending connection
// seals ahead, as an established peer link does: a worker beside its
// network thread seals the next packets while the kernel sends the last
// ones. The sending side (sealing, the raw sender, the sending connection
// and its worker) and the receiving side (opening, the raw receiver, the
// receiving connection) run on fixed CPUs, one for the receiving side and
// two for the sending side (its network thread and its worker share them;
// sealing is measured on one), so that the limit and the transfer are
// measured on the same cores.
//
// "links" measures instead, unpinned, files sent over several links at once,
// each receiving connection opening ahead as an established peer link does:
// one receiver taking a file from each of two senders, and one link carrying
// a file each way; each beside one file over one link in the same round.
//
// usage: net_bench [MIB [transfer|links]]   (file size, default 256;
// "transfer" runs only the transfer, for profiling)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/crypto.h"
#include "foundation/random.h"
#include "net/platform/dns_cache.h"
#include "net/platform/event_loop.h"
#include "net/platform/socket.h"
#include "net/platform/timer.h"
#include "net/transport/message_sender.h"
#include "net/transport/net_context.h"
#include "net/transport/packet_frame.h"
#include "net/transport/tcp_connection.h"
#include "trellisproto/message_type.h"

using namespace trellis::foundation;

namespace fs = std::filesystem;
using namespace trellisnet;

namespace {

constexpr size_t kPayload = 65000;  // an established peer link's largest packet
constexpr size_t kFrame = kPayload + kFrameOverheadBytes;
constexpr int kRuns = 5;

// The CPUs the two sides run on: the last three the process may use (the
// first ones tend to take more of the machine's interrupts). The sealing
// worker of the sending connection may use sealingCpu as well.
int sendingCpu = -1, receivingCpu = -1, sealingCpu = -1;

void chooseCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && sealingCpu < 0; --cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (receivingCpu < 0) {
      receivingCpu = cpu;
    } else if (sendingCpu < 0) {
      sendingCpu = cpu;
    } else {
      sealingCpu = cpu;
    }
  }
  if (sealingCpu < 0) receivingCpu = sendingCpu = -1;
}

// Pins the calling thread to `cpu` and, when given, `alsoCpu` (threads it
// starts inherit both); with fewer than three CPUs it runs unpinned.
void pinTo(int cpu, int alsoCpu = -1) {
  if (cpu < 0 || receivingCpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (alsoCpu >= 0) CPU_SET(alsoCpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Runs the measurement on a thread pinned to `cpu`.
template <typename F>
double onCpu(int cpu, F measure) {
  double result = 0;
  std::thread thread([&] {
    pinTo(cpu);
    result = measure();
  });
  thread.join();
  return result;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double megabytesPerSecond(double bytes, double seconds) { return bytes / seconds / 1e6; }

double sealRate(const Key& key, size_t totalBytes) {
  EncryptedPacket frame(kPayload);
  PlaintextBuffer plaintext(kPayload);
  fillRandomBytes(plaintext.payload(), kPayload);
  plaintext.length = static_cast<int32_t>(kPayload);
  const std::array<uint8_t, 16> id = randomBytes16();
  const size_t rounds = totalBytes / kPayload;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < rounds; ++i) {
    encryptPacketWithKey(frame, plaintext, key, makeNonce(id.data(), i + 1), PeerProtocolId);
  }
  return megabytesPerSecond(static_cast<double>(rounds * kPayload), secondsSince(start));
}

double openRate(const Key& key, size_t totalBytes) {
  EncryptedPacket frame(kPayload);
  PlaintextBuffer plaintext(kPayload);
  fillRandomBytes(plaintext.payload(), kPayload);
  plaintext.length = static_cast<int32_t>(kPayload);
  const std::array<uint8_t, 16> id = randomBytes16();
  encryptPacketWithKey(frame, plaintext, key, makeNonce(id.data(), 1), PeerProtocolId);
  PlaintextBuffer received(kPayload);
  const size_t rounds = totalBytes / kPayload;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < rounds; ++i) {
    if (!decryptPacketWithKey(frame, received, key)) throw std::runtime_error("open failed");
  }
  return megabytesPerSecond(static_cast<double>(rounds * kPayload), secondsSince(start));
}

// Frame-sized sends of `totalBytes` from one thread, received and dropped on
// another, with the system's default socket settings.
double rawTcpRate(size_t totalBytes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("listen failed");
  }
  std::thread sender([&] {
    pinTo(sendingCpu);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::vector<uint8_t> frame(kFrame, 0x5A);
    for (size_t sent = 0; sent < totalBytes;) {
      const ssize_t n = ::send(fd, frame.data(), std::min(kFrame, totalBytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  const int fd = ::accept(listener, nullptr, nullptr);
  std::vector<uint8_t> buffer(kFrame);
  const auto start = std::chrono::steady_clock::now();
  size_t received = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  const double seconds = secondsSince(start);
  sender.join();
  ::close(fd);
  ::close(listener);
  return megabytesPerSecond(static_cast<double>(received), seconds);
}

class BenchContext : public NetContext {
 public:
  BenchContext(NetEventLoop& loop, Key key)
      : loop_(loop), timers_(loop), resolver_(loop), key_(key) {}
  NetEventLoop& eventLoop() override { return loop_; }
  TimerSource& timers() override { return timers_; }
  DnsResolutionCache& resolver() override { return resolver_; }
  // Each side its own, as each device has: the workers start on the side's
  // network thread and keep its CPUs.
  CryptoWorkers& cryptoWorkers() override { return workers_; }
  ClientId ownClientId() const override { return id_; }
  std::string email() const override { return {}; }
  Key lanKey() const override { return key_; }
  Key accountKey() const override { return Key{}; }
  ClientDescription clientDescription() const override { return {}; }
  std::string incomingDirectory() const override { return "/nonexistent"; }
  bool isOnMobileInternet() override { return false; }
  // Receives no files: nothing is ever requested.
  std::optional<int64_t> takeExpectedFile(const ClientId&, const std::string&) override {
    return std::nullopt;
  }
  void forgetExpectedFiles(const ClientId&) override {}

 private:
  NetEventLoop& loop_;
  LibevTimerSource timers_;
  DnsResolutionCache resolver_;  // never started
  CryptoWorkers workers_;
  Key key_;
  ClientId id_ = ClientId::random();
};

// A link that seals with the LAN key and a growing counter and seals ahead,
// as a peer link does once established. As the receiving side it opens every
// frame, checks the counter and discards the data, noting when the file's
// last packet came.
class BenchConnection : public PacketBasedTcpConnection {
 public:
  explicit BenchConnection(NetContext& context, bool opensAhead = false)
      : PacketBasedTcpConnection(context, kPayload),
        key_(context.lanKey()),
        opensAhead_(opensAhead) {}
  ~BenchConnection() override { reset(); }
  void close(bool) override {
    reset();
    finish(false);
  }

  std::future<bool> finished() { return done_.get_future(); }
  size_t fileBytes() const { return fileBytes_; }

 protected:
  uint64_t protocolIdentifier() const override { return PeerProtocolId; }
  void encryptPacket(EncryptedPacket& frame, PlaintextBuffer& plaintext) override {
    const SealParameters parameters = nextSealParameters();
    encryptPacketWithKey(frame, plaintext, parameters.key, parameters.nonce, PeerProtocolId);
  }
  bool sealsAhead() const override { return true; }
  std::optional<Key> openAheadKey() override {
    return opensAhead_ ? std::optional<Key>(key_) : std::nullopt;
  }
  SealParameters nextSealParameters() override {
    return {key_, makeNonce(nonceId_.data(), counter_++), PeerProtocolId};
  }
  bool decryptPacket(uint64_t, EncryptedPacket& frame, PlaintextBuffer& plaintext) override {
    return decryptPacketWithKey(frame, plaintext, key_);
  }
  bool checkProtocolIdentifier(uint64_t id) override { return id == PeerProtocolId; }
  bool checkNonce(uint64_t, const Nonce& nonce) override {
    const uint64_t counter = nonceCounter(nonce.data());
    if (counter <= lastCounter_) return false;
    lastCounter_ = counter;
    return true;
  }
  bool handlePacket(uint64_t, PlaintextBuffer& plaintext) override {
    if (plaintext.length < 4) return false;
    const uint32_t type = readBigEndian32(plaintext.payload());
    fileBytes_ += static_cast<size_t>(plaintext.length) - 4;
    if (type == trellisproto::MSG_FILE_TRANSFER_END) finish(true);
    return type == trellisproto::MSG_FILE_TRANSFER_DATA ||
           type == trellisproto::MSG_FILE_TRANSFER_END;
  }
  void onEstablished() override {}
  std::string describe() const override { return "Bench connection"; }

 private:
  void finish(bool ok) {
    if (finished_) return;
    finished_ = true;
    done_.set_value(ok);
  }

  const Key key_;
  const bool opensAhead_;
  std::array<uint8_t, 16> nonceId_ = randomBytes16();
  uint64_t counter_ = 1;
  uint64_t lastCounter_ = 0;
  size_t fileBytes_ = 0;
  bool finished_ = false;
  std::promise<bool> done_;
};

// An event loop on a thread of its own, with a call that runs a function
// there and waits for it.
class LoopThread {
 public:
  LoopThread(const Key& key, int cpu, int alsoCpu = -1)
      : context_(loop_, key), thread_([this, cpu, alsoCpu] {
          pinTo(cpu, alsoCpu);
          loop_.run();
        }) {}
  ~LoopThread() {
    loop_.stop();
    thread_.join();
  }
  template <typename F>
  void call(F function) {
    std::promise<void> done;
    loop_.post([&] {
      function();
      done.set_value();
    });
    done.get_future().get();
  }
  BenchContext& context() { return context_; }

 private:
  NetEventLoop loop_;
  BenchContext context_;
  std::thread thread_;
};

// Sender and receiver are each a connection on a network thread of its own.
double transferRate(const std::string& path, size_t fileSize, const Key& key) {
  LoopThread sendingSide(key, sendingCpu, sealingCpu), receivingSide(key, receivingCpu);
  std::unique_ptr<BenchConnection> sender, receiver;
  std::future<bool> finished;
  Socket listener;
  Endpoint bound;
  receivingSide.call([&] {
    receiver = std::make_unique<BenchConnection>(receivingSide.context());
    finished = receiver->finished();
    if (!listener.openTcp() || !listener.bind(InternetAddress::loopback(), 0) ||
        !listener.listen() || !listener.localEndpoint(bound)) {
      throw std::runtime_error("listen failed");
    }
  });
  sendingSide.call([&] {
    sender = std::make_unique<BenchConnection>(sendingSide.context());
    sender->connect(InternetAddress::loopback(), bound.port, 10.0, -1.0);
  });
  receivingSide.call([&] {
    Endpoint peer;
    bool wouldBlock = false;
    Socket accepted = listener.accept(peer, wouldBlock);
    receiver->attachSocket(std::move(accepted), peer);
  });
  const auto start = std::chrono::steady_clock::now();
  sendingSide.call(
      [&] { sender->queueSender(std::make_unique<FileMessageSender>(PeerNameProvider(), path)); });
  const bool ok = finished.get();
  const double seconds = secondsSince(start);
  size_t received = 0;
  receivingSide.call([&] {
    received = receiver->fileBytes();
    receiver.reset();
    listener.close();
  });
  sendingSide.call([&] { sender.reset(); });
  if (!ok || received != fileSize) {
    std::fprintf(stderr, "transfer incomplete: %zu of %zu bytes\n", received, fileSize);
    std::exit(1);
  }
  return megabytesPerSecond(static_cast<double>(received), seconds);
}

// Files sent at once over links between network threads of their own, none
// pinned: `links` names each link's two sides (indexes into `sides` loops),
// and `bothWays` sends a file from each end of every link. Every
// connection seals and opens ahead. MB/s of every file together, from the
// first queued to the last received.
double linksRate(const std::string& path, size_t fileSize, const Key& key, size_t sides,
                 const std::vector<std::pair<size_t, size_t>>& links, bool bothWays) {
  std::vector<std::unique_ptr<LoopThread>> loops;
  for (size_t i = 0; i < sides; ++i) loops.push_back(std::make_unique<LoopThread>(key, -1));
  struct Link {
    std::unique_ptr<BenchConnection> from, to;
    std::future<bool> fromDone, toDone;
  };
  std::vector<Link> made(links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    LoopThread& from = *loops[links[i].first];
    LoopThread& to = *loops[links[i].second];
    Socket listener;
    Endpoint bound;
    to.call([&] {
      made[i].to = std::make_unique<BenchConnection>(to.context(), true);
      made[i].toDone = made[i].to->finished();
      if (!listener.openTcp() || !listener.bind(InternetAddress::loopback(), 0) ||
          !listener.listen() || !listener.localEndpoint(bound)) {
        throw std::runtime_error("listen failed");
      }
    });
    from.call([&] {
      made[i].from = std::make_unique<BenchConnection>(from.context(), true);
      made[i].fromDone = made[i].from->finished();
      made[i].from->connect(InternetAddress::loopback(), bound.port, 10.0, -1.0);
    });
    to.call([&] {
      Endpoint peer;
      bool wouldBlock = false;
      for (int tries = 0; tries < 1000; ++tries) {
        Socket accepted = listener.accept(peer, wouldBlock);
        if (accepted.isOpen()) {
          made[i].to->attachSocket(std::move(accepted), peer);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      listener.close();
    });
  }
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < links.size(); ++i) {
    loops[links[i].first]->call([&] {
      made[i].from->queueSender(std::make_unique<FileMessageSender>(PeerNameProvider(), path));
    });
    if (!bothWays) continue;
    loops[links[i].second]->call([&] {
      made[i].to->queueSender(std::make_unique<FileMessageSender>(PeerNameProvider(), path));
    });
  }
  size_t files = 0;
  bool ok = true;
  for (Link& link : made) {
    ok = link.toDone.get() && ok;
    ++files;
    if (bothWays) {
      ok = link.fromDone.get() && ok;
      ++files;
    }
  }
  const double seconds = secondsSince(start);
  for (size_t i = 0; i < links.size(); ++i) {
    loops[links[i].second]->call([&] {
      ok = ok && made[i].to->fileBytes() == fileSize;
      made[i].to.reset();
    });
    loops[links[i].first]->call([&] {
      ok = ok && (!bothWays || made[i].from->fileBytes() == fileSize);
      made[i].from.reset();
    });
  }
  if (!ok) {
    std::fprintf(stderr, "a transfer over several links was incomplete\n");
    std::exit(1);
  }
  return megabytesPerSecond(static_cast<double>(files * fileSize), seconds);
}

int runLinks(const std::string& path, size_t fileSize, size_t mib, const Key& key) {
  std::printf("%-6s %10s %10s %7s %10s %7s\n", "round", "one link", "two in", "ratio", "both ways",
              "ratio");
  std::vector<double> fanIn, bothWays;
  for (int round = 1; round <= kRuns; ++round) {
    const double one = linksRate(path, fileSize, key, 2, {{0, 1}}, false);
    const double two = linksRate(path, fileSize, key, 3, {{0, 2}, {1, 2}}, false);
    const double both = linksRate(path, fileSize, key, 2, {{0, 1}}, true);
    fanIn.push_back(two / one);
    bothWays.push_back(both / one);
    std::printf("%-6d %10.1f %10.1f %7.2f %10.1f %7.2f\n", round, one, two, two / one, both,
                both / one);
  }
  std::sort(fanIn.begin(), fanIn.end());
  std::sort(bothWays.begin(), bothWays.end());
  std::printf(
      "(MB/s of every file together, %zu MiB each, unpinned: one file over one link; a file "
      "from each of two senders to one receiver; a file each way over one link; ratio to one "
      "link)\n",
      mib);
  std::printf("median ratios to one link: two in %.2f, both ways %.2f\n", fanIn[fanIn.size() / 2],
              bothWays[bothWays.size() / 2]);
  return 0;
}

std::string makeFile(const fs::path& directory, size_t size) {
  const std::string path = (directory / "transfer.bin").string();
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  fillRandomBytes(block.data(), block.size());
  for (size_t written = 0; written < size; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
  }
  out.close();
  // Read it once so the transfer finds it in the page cache.
  std::ifstream in(path, std::ios::binary);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atoll(argv[1])) : 256;
  const size_t fileSize = mib << 20;
  chooseCpus();
  Key key;
  fillRandomBytes(key.data(), key.size());
  const fs::path directory = fs::temp_directory_path() / ("trellis-net-bench-" + newRandomId());
  fs::create_directories(directory);
  const std::string path = makeFile(directory, fileSize);
  if (argc > 2 && std::string(argv[2]) == "links") {
    const int status = runLinks(path, fileSize, mib, key);
    fs::remove_all(directory);
    return status;
  }
  if (argc > 2 && std::string(argv[2]) == "transfer") {
    std::printf("file of %zu MiB through PacketBasedTcpConnection: %8.1f MB/s\n", mib,
                transferRate(path, fileSize, key));
    fs::remove_all(directory);
    return 0;
  }

  // Each round measures the limit and the transfer back to back, so a ratio
  // compares figures taken at the same machine speed; on a shared host the
  // speed drifts from minute to minute. The headline is the median round.
  std::vector<double> ratios;
  std::printf("%-6s %10s %10s %10s %10s %10s %7s\n", "round", "seal", "open", "raw TCP", "limit",
              "transfer", "ratio");
  for (int round = 1; round <= kRuns; ++round) {
    const double seal = onCpu(sendingCpu, [&] { return sealRate(key, fileSize); });
    const double open = onCpu(receivingCpu, [&] { return openRate(key, fileSize); });
    const double raw = onCpu(receivingCpu, [&] { return rawTcpRate(fileSize); });
    const double transfer = transferRate(path, fileSize, key);
    const double limit = std::min({raw, seal, open});
    ratios.push_back(transfer / limit);
    std::printf("%-6d %10.1f %10.1f %10.1f %10.1f %10.1f %7.2f\n", round, seal, open, raw, limit,
                transfer, transfer / limit);
  }
  fs::remove_all(directory);

  std::printf(
      "(MB/s; seal and open of 65000-byte packets, raw TCP over 127.0.0.1, transfer of a "
      "%zu MiB file through PacketBasedTcpConnection; limit = lowest of the three)\n",
      mib);
  if (receivingCpu >= 0) {
    std::printf(
        "sending side on CPUs %d and %d (sealing measured on %d), receiving side on CPU %d\n",
        sendingCpu, sealingCpu, sendingCpu, receivingCpu);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("median ratio to the limit: %.2f (goal: 0.70 or more) %s\n", median,
              median >= 0.70 ? "ok" : "BELOW GOAL");
  return 0;
}
