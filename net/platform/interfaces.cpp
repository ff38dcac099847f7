/*
 * Turns the system's interface list into address and mask pairs, keeping running IPv4 interfaces
 * with a usable network mask.
 */
#include "net/platform/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

#include "foundation/log.h"

using trellis::foundation::logSystemError;

namespace trellisnet {
namespace {

// The prefix length of a contiguous mask; -1 for one with holes.
int prefixLength(uint32_t mask) {
  int length = 0;
  while (length < 32 && (mask & (0x80000000u >> length)) != 0) ++length;
  // Rebuilds the mask from its leading ones to expose holes: 0xFFFFFF00 gives 24 and matches,
  // while 0xFF00FF00 gives 8, rebuilds as 0xFF000000 and yields -1. Length 0 is handled apart
  // because shifting 32 bits by 32 is undefined.
  const uint32_t contiguous = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
  return mask == contiguous ? length : -1;
}

uint32_t hostOrderAddress(const sockaddr* address) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

}  // namespace

std::vector<InterfaceEntry> interfaceEntriesFrom(const ifaddrs* list) {
  std::vector<InterfaceEntry> entries;
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    // getifaddrs may list interfaces without an address, so the pointers are checked before the
    // family is read.
    if (item->ifa_addr == nullptr || item->ifa_netmask == nullptr) continue;
    if (item->ifa_addr->sa_family != AF_INET) continue;
    const unsigned up = IFF_UP | IFF_RUNNING;
    if ((item->ifa_flags & up) != up) continue;
    const uint32_t mask = hostOrderAddress(item->ifa_netmask);
    const int length = prefixLength(mask);
    // Also drops the -1 of a mask with holes.
    if (length < 1 || length > 31) continue;
    entries.push_back({InternetAddress(hostOrderAddress(item->ifa_addr)), InternetAddress(mask)});
  }
  return entries;
}

std::vector<InterfaceEntry> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    logSystemError("Error getting interface list", errno);
    return {};
  }
  // The entries hold plain values, so they outlast the freed list.
  std::vector<InterfaceEntry> entries = interfaceEntriesFrom(list);
  ::freeifaddrs(list);
  return entries;
}

}  // namespace trellisnet
