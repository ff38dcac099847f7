// Random bytes from the operating system, 128-bit identifiers and keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace trellis::foundation {

using Id128 = std::array<uint8_t, 16>;
using Key = std::array<uint8_t, 32>;

// Fills the buffer from the system's generator; a generator failure ends the
// process (there is no error result).
void fillRandomBytes(void* buffer, uint64_t length);

std::array<uint8_t, 16> randomBytes16();
std::array<uint8_t, 32> randomBytes32();

// 32 uppercase hexadecimal digits, two per byte, in byte order.
std::string toHexString(const Id128& id);

// The text of a fresh random Id128: the form of file, label and database ids.
std::string newRandomId();

// 64 uppercase hexadecimal digits.
std::string keyToHexString(const Key& key);

// Reads exactly 64 hexadecimal digits (either case). Throws
// std::invalid_argument "Unexpected string length" or "Unexpected string value".
Key keyFromHexString(const char* text);

}  // namespace trellis::foundation
