// Fixed-size byte arrays in and out of the byte-string fields of messages
// (client ids, nonce ids, keys).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace trellisnet {

template <size_t N>
std::string bytesToString(const std::array<uint8_t, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), N);
}

// Copies the string into the array only when it holds exactly N bytes; a
// field of any other length from the wire leaves the array untouched and
// gives false.
template <size_t N>
bool stringToBytes(const std::string& text, std::array<uint8_t, N>& bytes) {
  if (text.size() != N) return false;
  std::memcpy(bytes.data(), text.data(), N);
  return true;
}

}  // namespace trellisnet
