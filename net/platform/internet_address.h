// InternetAddress: one IPv4 address in host byte order, and Endpoint, an
// address with a port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace trellisnet {

class InternetAddress {
 public:
  // 0xFFFFFFFF marks an invalid address, so 255.255.255.255 cannot be told
  // apart from text that did not parse.
  static constexpr uint32_t kNoneValue = 0xFFFFFFFFu;

  constexpr InternetAddress() = default;  // 0.0.0.0, any address
  constexpr explicit InternetAddress(uint32_t hostOrder) : value_(hostOrder) {}

  static constexpr InternetAddress none() { return InternetAddress(kNoneValue); }
  static constexpr InternetAddress loopback() { return InternetAddress(0x7F000001u); }

  // The system's dotted-address parser (inet_addr: "1.2.3" style shorthand
  // included); the none value for text it cannot parse.
  static InternetAddress fromString(const std::string& text);

  // Dotted decimal text, e.g. "224.0.0.100".
  std::string toString() const;

  bool isNone() const { return value_ == kNoneValue; }
  constexpr uint32_t value() const { return value_; }

  friend constexpr bool operator==(InternetAddress a, InternetAddress b) {
    return a.value_ == b.value_;
  }

 private:
  uint32_t value_ = 0;
};

// An IPv4 address and a port, both in host byte order.
struct Endpoint {
  InternetAddress address;
  int32_t port = 0;

  friend constexpr bool operator==(const Endpoint& a, const Endpoint& b) {
    return a.address == b.address && a.port == b.port;
  }
};

}  // namespace trellisnet

template <>
struct std::hash<trellisnet::InternetAddress> {
  size_t operator()(trellisnet::InternetAddress address) const noexcept {
    return std::hash<uint32_t>()(address.value());
  }
};
