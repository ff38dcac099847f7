// hostile_host: what an unknown host, or one that holds the LAN key but
// plays no device, does to a device's listener and discovery in the lab.
// It only ever talks to the addresses it is given, inside the lab.
//
//   hostile_host flood TARGET PORT COUNT SOURCE...
//       opens COUNT TCP connections to TARGET:PORT, bound in turn to the
//       SOURCE addresses, sends nothing and keeps them; a connection the
//       target closes is opened again, until COUNT have been opened in all.
//       Prints "flood opened N" every 100 and "flood done N closed M".
//   hostile_host replay TARGET SECONDS SOURCE...
//       listens on UDP 30001 (the announcement port, and the multicast
//       group) for SECONDS, and sends every datagram it receives, unchanged,
//       to TARGET:30001 from each SOURCE address. Prints "replayed N".
//   hostile_host pinger TARGET PORT LANKEY SECONDS
//       connects to TARGET:PORT and sends a ping sealed with the LAN key (64
//       hexadecimal digits) every 2 s, never its handshake, for SECONDS; when
//       the target closes the link it prints "closed after S" and connects
//       again. Prints "pinger done".
// Every mode ends early when its standard input reaches its end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/random.h"
#include "frame_codec.h"
#include "net/transport/packet_frame.h"

using namespace trellis::foundation;

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in addressOf(const std::string& text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "hostile_host: bad address %s\n", text.c_str());
    std::exit(2);
  }
  return address;
}

// True once standard input has ended (the lab closed it).
bool inputEnded() {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (poll(&in, 1, 0) <= 0) return false;
  char buffer[64];
  return read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

int openBound(int type, const std::string& source, int port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in local = addressOf(source, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int flood(const std::string& target, int port, int count, const std::vector<std::string>& sources) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const sockaddr_in to = addressOf(target, port);
  std::vector<int> open;
  int opened = 0, closed = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline && !inputEnded()) {
    while (opened < count && open.size() < static_cast<size_t>(count)) {
      const int fd =
          openBound(SOCK_STREAM, sources[static_cast<size_t>(opened) % sources.size()], 0);
      if (fd < 0) break;
      fcntl(fd, F_SETFL, O_NONBLOCK);
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      open.push_back(fd);
      if (++opened % 100 == 0) {
        std::printf("flood opened %d\n", opened);
        std::fflush(stdout);
      }
    }
    // Connections the target has closed (or refused) are noted and opened
    // again while the count allows.
    std::vector<pollfd> polls;
    for (int fd : open) polls.push_back({fd, POLLIN, 0});
    poll(polls.data(), polls.size(), 100);
    std::vector<int> still;
    for (const pollfd& p : polls) {
      char byte;
      if ((p.revents & (POLLHUP | POLLERR)) != 0 ||
          ((p.revents & POLLIN) != 0 && recv(p.fd, &byte, 1, MSG_DONTWAIT) == 0)) {
        close(p.fd);
        ++closed;
      } else {
        still.push_back(p.fd);
      }
    }
    open.swap(still);
    if (opened >= count && open.empty()) break;
  }
  std::printf("flood done %d closed %d\n", opened, closed);
  for (int fd : open) close(fd);
  return 0;
}

int replay(const std::string& target, int seconds, const std::vector<std::string>& sources) {
  const int listener = openBound(SOCK_DGRAM, "0.0.0.0", 30001);
  if (listener < 0) {
    std::perror("hostile_host: announcement port");
    return 1;
  }
  ip_mreq group{};
  inet_pton(AF_INET, "224.0.0.100", &group.imr_multiaddr);
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
  std::vector<int> senders;
  for (const std::string& source : sources) {
    const int fd = openBound(SOCK_DGRAM, source, 0);
    if (fd >= 0) senders.push_back(fd);
  }
  const sockaddr_in to = addressOf(target, 30001);
  int replayed = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline && !inputEnded()) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t datagram[2048];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n =
        recvfrom(listener, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n <= 0 || from.sin_addr.s_addr == to.sin_addr.s_addr) continue;  // not A's own
    for (int fd : senders) {
      sendto(fd, datagram, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
      ++replayed;
    }
  }
  std::printf("replayed %d\n", replayed);
  return 0;
}

int pinger(const std::string& target, int port, const std::string& keyText, int seconds) {
  testnet::FrameKey key{};
  if (keyText.size() != 64) return 2;
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(std::stoi(keyText.substr(2 * i, 2), nullptr, 16));
  }
  const sockaddr_in to = addressOf(target, port);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline && !inputEnded()) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      usleep(200000);
      continue;
    }
    const auto started = Clock::now();
    const std::array<uint8_t, 16> nonceId = randomBytes16();
    uint64_t counter = 1;
    bool closedByTarget = false;
    while (Clock::now() < deadline && !closedByTarget && !inputEnded()) {
      testnet::Bytes ping(4);
      testnet::putBigEndian(ping.data(), 100, 4);
      const testnet::Bytes frame = testnet::sealFrame(trellisnet::PeerProtocolId, key,
                                                      testnet::nonceOf(nonceId, counter++), ping);
      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      // Reads what comes (the link's Init, pongs) for 2 s; an end is a close.
      const auto next = Clock::now() + std::chrono::seconds(2);
      while (Clock::now() < next) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buffer[4096];
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) {
          closedByTarget = true;
          break;
        }
      }
    }
    close(fd);
    if (closedByTarget) {
      const double after = std::chrono::duration<double>(Clock::now() - started).count();
      std::printf("closed after %.1f\n", after);
      std::fflush(stdout);
    }
  }
  std::printf("pinger done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 5 && args[0] == "flood") {
    return flood(args[1], std::stoi(args[2]), std::stoi(args[3]),
                 std::vector<std::string>(args.begin() + 4, args.end()));
  }
  if (args.size() >= 4 && args[0] == "replay") {
    return replay(args[1], std::stoi(args[2]),
                  std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (args.size() == 5 && args[0] == "pinger") {
    return pinger(args[1], std::stoi(args[2]), args[3], std::stoi(args[4]));
  }
  std::fprintf(stderr,
               "usage: hostile_host flood TARGET PORT COUNT SOURCE... | replay TARGET SECONDS "
               "SOURCE... | pinger TARGET PORT LANKEY SECONDS\n");
  return 2;
}
