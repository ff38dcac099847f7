// The machine's IPv4 interface addresses with their network masks, the
// networks that LAN announcements are broadcast to.
#pragma once

#include <vector>

#include "net/platform/internet_address.h"

struct ifaddrs;

namespace trellisnet {

struct InterfaceEntry {
  InternetAddress address;
  InternetAddress mask;

  friend bool operator==(const InterfaceEntry&, const InterfaceEntry&) = default;
};

// One entry per IPv4 address of every interface that is up and running, in
// the system's order, with the address's network mask. Addresses whose prefix
// is /0 or /32 (no network to broadcast to) yield no entry; the loopback
// interface is included. On failure logs "Error getting interface list" and
// returns an empty vector. Any thread.
std::vector<InterfaceEntry> listInterfaces();

// The entries that one list from getifaddrs yields; listInterfaces uses it on
// the system's list.
std::vector<InterfaceEntry> interfaceEntriesFrom(const ifaddrs* list);

}  // namespace trellisnet
