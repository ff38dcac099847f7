// Big-endian reads and writes of packet fields.
#pragma once

#include <cstdint>

namespace trellis::foundation {

inline uint32_t readBigEndian32(const void* data) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Each byte is widened before its shift, because a bare uint8_t would promote to signed int and
  // a first byte of 0x80 or more would reach the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline uint64_t readBigEndian64(const void* data) {
  const auto* p = static_cast<const uint8_t*>(data);
  return uint64_t{readBigEndian32(p)} << 32 | readBigEndian32(p + 4);
}

inline void writeBigEndian32(void* data, uint32_t value) {
  auto* p = static_cast<uint8_t*>(data);
  // Fills from the last byte back, taking the low eight bits each time: 258 becomes 00 00 01 02.
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

inline void writeBigEndian64(void* data, uint64_t value) {
  auto* p = static_cast<uint8_t*>(data);
  writeBigEndian32(p, static_cast<uint32_t>(value >> 32));
  writeBigEndian32(p + 4, static_cast<uint32_t>(value));
}

}  // namespace trellis::foundation
