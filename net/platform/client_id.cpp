#include "net/platform/client_id.h"

#include "foundation/bytes.h"
#include "net/platform/byte_strings.h"

using trellis::foundation::randomBytes16;
using trellis::foundation::readBigEndian32;
using trellis::foundation::toHexString;

namespace trellisnet {

ClientId ClientId::random() { return ClientId{randomBytes16()}; }

bool ClientId::fromByteString(const std::string& field, ClientId& id) {
  return stringToBytes(field, id.bytes);
}

std::string ClientId::toByteString() const { return bytesToString(bytes); }

std::string ClientId::toHexString() const { return ::toHexString(bytes); }

bool ClientId::isZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

size_t ClientIdHash::operator()(const ClientId& id) const noexcept {
  return readBigEndian32(id.bytes.data());
}

}  // namespace trellisnet
