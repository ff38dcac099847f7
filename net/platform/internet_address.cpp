/*
 * Converts IPv4 addresses between text and the host-order value, swapping bytes at the system
 * calls.
 */
#include "net/platform/internet_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace trellisnet {

InternetAddress InternetAddress::fromString(const std::string& text) {
  const in_addr_t parsed = ::inet_addr(text.c_str());
  // INADDR_NONE is all ones, so it reads the same in either byte order.
  if (parsed == INADDR_NONE) return none();
  return InternetAddress(ntohl(parsed));
}

std::string InternetAddress::toString() const {
  in_addr address{};
  address.s_addr = htonl(value_);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::string();
  return text;
}

}  // namespace trellisnet
