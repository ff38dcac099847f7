// Packet nonces and the password-based key derivation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/random.h"

namespace trellis::foundation {

// 24 bytes: a 16-byte nonce id, fixed per sender and connection, then a
// big-endian 64-bit counter.
using Nonce = std::array<uint8_t, 24>;
constexpr size_t kNonceIdBytes = 16;

Nonce makeNonce(const uint8_t* nonceIdBytes, uint64_t counter);
std::array<uint8_t, 16> nonceId(const uint8_t* nonce);
uint64_t nonceCounter(const uint8_t* nonce);

// The password is not owned: the caller keeps it where it keeps secrets
// (foundation/secret.h) and wipes it.
struct KeyDerivationParams {
  std::string_view password;
  std::string salt;
  int32_t iterations = 1;
};

// PBKDF2-HMAC-SHA-256 with one 32-byte block, keyed with the SHA-256 digest of
// the password rather than the password itself (peers derive the same way).
Key pbkdf2HmacSha256(KeyDerivationParams params);

}  // namespace trellis::foundation
