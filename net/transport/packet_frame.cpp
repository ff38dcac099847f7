/*
 * Seals and opens frames in place by laying libsodium's zero-padded secretbox format over the
 * frame layout. Both directions place the box at offset 20, where its 16 zero bytes overlap the
 * nonce, so the order in which the nonce is copied, cleared and written matters. The two sealing
 * functions share seal() and differ only in the libsodium call they pass.
 */
#include "net/transport/packet_frame.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "foundation/bytes.h"

using trellis::foundation::Key;
using trellis::foundation::Nonce;
using trellis::foundation::readBigEndian32;
using trellis::foundation::readBigEndian64;
using trellis::foundation::writeBigEndian32;
using trellis::foundation::writeBigEndian64;

namespace trellisnet {
namespace {

// seal() and the open below rely on these sizes for their offsets, so a mismatch stops the build.
static_assert(crypto_secretbox_xsalsa20poly1305_ZEROBYTES == kPlaintextHeadroom);
static_assert(crypto_secretbox_xsalsa20poly1305_BOXZEROBYTES == kFrameTagBytes);
static_assert(crypto_secretbox_xsalsa20poly1305_NONCEBYTES == sizeof(Nonce));
static_assert(crypto_secretbox_xsalsa20poly1305_KEYBYTES == sizeof(Key));
static_assert(crypto_box_curve25519xsalsa20poly1305_BEFORENMBYTES == sizeof(Key));

// Where the secretbox output starts: its 16 leading zero bytes fall on the
// last 16 nonce bytes, so the tag lands at 36 and the ciphertext at 52.
constexpr size_t kBoxOffset = kFrameHeaderBytes - kFrameTagBytes;

using SealFunction = int (*)(unsigned char*, const unsigned char*, unsigned long long,
                             const unsigned char*, const unsigned char*);

void seal(EncryptedPacket& frame, const PlaintextBuffer& plaintext, const uint8_t* key,
          const Nonce& nonce, uint64_t protocolIdentifier, SealFunction function) {
  // The negative test comes first because -1, an empty buffer, would become a huge size_t in the
  // casts. Nothing has been written to the frame when this throws.
  if (plaintext.length < 0 || static_cast<size_t>(plaintext.length) > plaintext.capacity() ||
      static_cast<size_t>(plaintext.length) + kFrameOverheadBytes > frame.size()) {
    throw std::length_error("Plaintext does not fit the packet");
  }
  const size_t length = static_cast<size_t>(plaintext.length);
  uint8_t* out = frame.data();
  writeBigEndian64(out, protocolIdentifier);
  // The headroom is the 32 zero bytes the NaCl convention wants ahead of the
  // message; sealing leaves it untouched.
  function(out + kBoxOffset, plaintext.bytes.data(), length + kPlaintextHeadroom, nonce.data(),
           key);
  // Must follow the sealing call, whose leading zeros overwrite frame bytes 20 to 35. For 100
  // payload bytes L becomes 116 and the frame takes 152 bytes.
  std::memcpy(out + kFrameNonceOffset, nonce.data(), nonce.size());
  writeBigEndian32(out + kFrameLengthOffset, static_cast<uint32_t>(length + kFrameTagBytes));
}

}  // namespace

EncryptedPacket::EncryptedPacket(size_t maxPayload) : bytes_(maxPayload + kFrameOverheadBytes, 0) {
  writeBigEndian32(bytes_.data() + kFrameLengthOffset, static_cast<uint32_t>(kFrameTagBytes));
}

uint64_t EncryptedPacket::protocolIdentifier() const { return readBigEndian64(data()); }

uint32_t EncryptedPacket::lengthField() const {
  return readBigEndian32(data() + kFrameLengthOffset);
}

Nonce EncryptedPacket::nonce() const {
  Nonce nonce;
  std::memcpy(nonce.data(), data() + kFrameNonceOffset, nonce.size());
  return nonce;
}

void encryptPacketWithKey(EncryptedPacket& frame, const PlaintextBuffer& plaintext, const Key& key,
                          const Nonce& nonce, uint64_t protocolIdentifier) {
  seal(frame, plaintext, key.data(), nonce, protocolIdentifier, crypto_secretbox_xsalsa20poly1305);
}

void encryptPacketWithPrecomputedKey(EncryptedPacket& frame, const PlaintextBuffer& plaintext,
                                     Key key, const Nonce& nonce, uint64_t protocolIdentifier) {
  seal(frame, plaintext, key.data(), nonce, protocolIdentifier,
       crypto_box_curve25519xsalsa20poly1305_afternm);
  // Wipes this function's own copy, taken by value; the caller's key is unchanged.
  sodium_memzero(key.data(), key.size());
}

bool decryptPacketWithKey(EncryptedPacket& frame, PlaintextBuffer& plaintext, const Key& key) {
  // Held in 64 bits so that the sums below cannot wrap, even for L = 0xFFFFFFFF.
  const uint64_t length = frame.lengthField();
  // Set before the checks, so every failing return leaves the buffer marked as holding no packet.
  plaintext.length = -1;
  std::memset(plaintext.bytes.data(), 0, kPlaintextHeadroom);
  // L comes from the frame and is unverified here, so it is bounded before any use. L = 116 needs
  // a frame of 152 bytes and a plaintext buffer of 132, headroom included.
  if (length < kFrameTagBytes || length + kFrameHeaderBytes > frame.size() ||
      length + kFrameTagBytes > plaintext.bytes.size()) {
    return false;
  }
  uint8_t* box = frame.data() + kBoxOffset;
  // A copy, because the bytes in the frame are cleared before the open reads the nonce.
  const Nonce nonce = frame.nonce();
  // The open expects the box to begin with 16 zero bytes, where the nonce
  // stands; they are put back afterwards.
  std::memset(frame.data() + kFrameNonceOffset, 0, nonce.size());
  const bool opened =
      crypto_secretbox_xsalsa20poly1305_open(plaintext.bytes.data(), box, length + kFrameTagBytes,
                                             nonce.data(), key.data()) == 0;
  // Restored before the result is looked at, so a frame that failed can be opened again with
  // another key.
  std::memcpy(frame.data() + kFrameNonceOffset, nonce.data(), nonce.size());
  if (!opened) return false;
  plaintext.length = static_cast<int32_t>(length - kFrameTagBytes);
  return true;
}

}  // namespace trellisnet
