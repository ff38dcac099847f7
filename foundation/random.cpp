#include "foundation/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "foundation/strings.h"

namespace trellis::foundation {

void fillRandomBytes(void* buffer, uint64_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t n = getrandom(out, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      abort();
    }
    out += n;
    length -= static_cast<uint64_t>(n);
  }
}

std::array<uint8_t, 16> randomBytes16() {
  std::array<uint8_t, 16> bytes;
  fillRandomBytes(bytes.data(), bytes.size());
  return bytes;
}

std::array<uint8_t, 32> randomBytes32() {
  std::array<uint8_t, 32> bytes;
  fillRandomBytes(bytes.data(), bytes.size());
  return bytes;
}

namespace {
std::string hexOf(const uint8_t* bytes, size_t count) {
  std::string text(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kUpperHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kUpperHexDigits[bytes[i] & 0x0F];
  }
  return text;
}
}  // namespace

std::string toHexString(const Id128& id) { return hexOf(id.data(), id.size()); }

std::string newRandomId() { return toHexString(randomBytes16()); }

std::string keyToHexString(const Key& key) { return hexOf(key.data(), key.size()); }

Key keyFromHexString(const char* text) {
  if (std::strlen(text) != 64) throw std::invalid_argument("Unexpected string length");
  Key key;
  for (size_t i = 0; i < key.size(); ++i) {
    const int high = hexDigitValue(text[2 * i]);
    const int low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("Unexpected string value");
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return key;
}

}  // namespace trellis::foundation
