#include "foundation/platform.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/strings.h"

namespace {

class SystemPlatform final : public Platform {};

// Constant-initialised and trivially destroyed, so both are in place before
// any load-time initialiser runs and stay usable while exit() runs static
// destructors beside the library's threads.
constinit SystemPlatform systemPlatform;
constinit std::atomic<Platform*> installed{&systemPlatform};

}  // namespace

uint32_t Platform::unixTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec));
}

int64_t Platform::monotonicNanoseconds() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
    throw std::runtime_error("Could not query perf counter");
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Platform::beforeFileChange(FileSystemChange, const std::string&) {}

DnsResolutionState Platform::resolveHost(const std::string& host,
                                         std::vector<uint32_t>& addresses) {
  Stopwatch stopwatch;
  stopwatch.start();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &answer);
  const int savedErrno = errno;
  logMessage(formatString("Address resolution of %s took %0.3f seconds", host.c_str(),
                          stopwatch.elapsedSeconds()));
  if (code == 0) {
    for (const addrinfo* item = answer; item != nullptr; item = item->ai_next) {
      if (item->ai_family != AF_INET || item->ai_addr == nullptr) continue;
      const auto* address = reinterpret_cast<const sockaddr_in*>(item->ai_addr);
      addresses.push_back(ntohl(address->sin_addr.s_addr));
    }
    ::freeaddrinfo(answer);
    return addresses.empty() ? DnsResolutionState::HostNotFound : DnsResolutionState::Resolved;
  }
  const std::string text = code == EAI_SYSTEM ? systemErrorText(savedErrno) : gai_strerror(code);
  logMessage(formatString("Could not resolve %s: %s (%d)", host.c_str(), text.c_str(), code));
  const bool notFound = code == EAI_NONAME || code == EAI_NODATA || code == EAI_ADDRFAMILY;
  return notFound ? DnsResolutionState::HostNotFound : DnsResolutionState::ResolutionFailed;
}

Platform& platform() { return *installed.load(std::memory_order_acquire); }

Platform* replacePlatformForTesting(Platform* replacement) {
  return installed.exchange(replacement != nullptr ? replacement : &systemPlatform,
                            std::memory_order_acq_rel);
}
