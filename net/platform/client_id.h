// ClientId: the 16 random bytes that name one running client, made afresh
// once per process. Carried raw in messages, shown to the host as 32
// uppercase hexadecimal digits.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

#include "foundation/random.h"

namespace trellisnet {

struct ClientId {
  trellis::foundation::Id128 bytes{};

  static ClientId random();
  // False, leaving `id` untouched, unless the field holds exactly 16 bytes.
  static bool fromByteString(const std::string& field, ClientId& id);

  std::string toByteString() const;
  std::string toHexString() const;
  bool isZero() const;

  friend auto operator<=>(const ClientId&, const ClientId&) = default;
};

// The big-endian value of the first four bytes.
struct ClientIdHash {
  size_t operator()(const ClientId& id) const noexcept;
};

}  // namespace trellisnet

template <>
struct std::hash<trellisnet::ClientId> : trellisnet::ClientIdHash {};
