/*
 * Packs and unpacks the two parts of a nonce, and derives a key from a password with libsodium's
 * SHA-256 and HMAC. The nonce functions work on raw pointers and check no length, so the caller
 * must supply 16 bytes of id or a full 24-byte nonce.
 */
#include "foundation/crypto.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "foundation/bytes.h"

namespace trellis::foundation {

Nonce makeNonce(const uint8_t* nonceIdBytes, uint64_t counter) {
  Nonce nonce;
  std::memcpy(nonce.data(), nonceIdBytes, kNonceIdBytes);
  writeBigEndian64(nonce.data() + kNonceIdBytes, counter);
  return nonce;
}

std::array<uint8_t, 16> nonceId(const uint8_t* nonce) {
  std::array<uint8_t, 16> id;
  std::memcpy(id.data(), nonce, id.size());
  return id;
}

uint64_t nonceCounter(const uint8_t* nonce) { return readBigEndian64(nonce + kNonceIdBytes); }

Key pbkdf2HmacSha256(KeyDerivationParams params) {
  uint8_t key[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(key, reinterpret_cast<const uint8_t*>(params.password.data()),
                     params.password.size());

  std::vector<uint8_t> first(params.salt.begin(), params.salt.end());
  // PBKDF2 appends the block number, big-endian and counted from 1, to the salt.
  const uint8_t blockIndex[4] = {0, 0, 0, 1};
  first.insert(first.end(), blockIndex, blockIndex + 4);

  Key u;
  crypto_auth_hmacsha256(u.data(), first.data(), first.size(), key);
  Key t = u;
  // The first round is done above, so 3 iterations give u1 ^ u2 ^ u3, and 1 or less gives u1
  // alone.
  for (int32_t i = 1; i < params.iterations; ++i) {
    Key next;
    crypto_auth_hmacsha256(next.data(), u.data(), u.size(), key);
    u = next;
    for (size_t b = 0; b < t.size(); ++b) t[b] ^= u[b];
  }
  sodium_memzero(key, sizeof key);
  return t;
}

}  // namespace trellis::foundation
