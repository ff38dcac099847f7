/*
 * Builds and opens frames with libsodium for the tests. sealFrame writes the header and lets
 * crypto_secretbox_easy fill in the rest; openFrame checks the sizes first and then reverses it.
 * The payload helpers put a message type in front of a body and read it back, and the big-endian
 * helpers serve them all.
 */
#include "frame_codec.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace testnet {

void putBigEndian(uint8_t* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    // The cast keeps the lowest byte and the loop fills from the end: 2002 in 4 bytes becomes 00
    // 00 07 D2.
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint64_t getBigEndian(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | in[i];
  return value;
}

FrameNonce nonceOf(const std::array<uint8_t, 16>& id, uint64_t counter) {
  FrameNonce nonce{};
  std::memcpy(nonce.data(), id.data(), 16);
  putBigEndian(nonce.data() + 16, counter, 8);
  return nonce;
}

Bytes sealFrame(uint64_t identifier, const FrameKey& key, const FrameNonce& nonce,
                const Bytes& payload) {
  // 52 is 8 + 4 + 24 bytes of header and the 16-byte tag. A 5-byte payload gives a frame of 57
  // bytes with 21 in its length field.
  Bytes frame(52 + payload.size());
  putBigEndian(frame.data(), identifier, 8);
  putBigEndian(frame.data() + 8, payload.size() + 16, 4);
  std::memcpy(frame.data() + 12, nonce.data(), 24);
  crypto_secretbox_easy(frame.data() + 36, payload.data(), payload.size(), nonce.data(),
                        key.data());
  return frame;
}

bool openFrame(const Bytes& frame, const FrameKey& key, OpenedFrame& opened) {
  // Together with the next check this keeps length at 16 or more, so length - 16 below cannot
  // wrap.
  if (frame.size() < 52) return false;
  const uint64_t length = getBigEndian(frame.data() + 8, 4);
  if (length + 36 != frame.size()) return false;
  // Filled in before the tag is verified, so after a false return opened may hold values from a
  // rejected frame.
  opened.identifier = getBigEndian(frame.data(), 8);
  std::memcpy(opened.nonce.data(), frame.data() + 12, 24);
  opened.payload.assign(length - 16, 0);
  return crypto_secretbox_open_easy(opened.payload.data(), frame.data() + 36, length,
                                    opened.nonce.data(), key.data()) == 0;
}

Bytes typedPayload(uint32_t type) {
  Bytes payload(4);
  putBigEndian(payload.data(), type, 4);
  return payload;
}

// Sized once, and the type alone copies nothing: g++ 12 at -O3 reports a
// false -Warray-bounds for an insert that grows a 4-byte vector and for an
// empty copy to its end.
Bytes typedPayload(uint32_t type, const Bytes& body) {
  Bytes payload(4 + body.size());
  putBigEndian(payload.data(), type, 4);
  std::copy(body.begin(), body.end(), payload.begin() + 4);
  return payload;
}

uint32_t payloadType(const Bytes& payload) {
  return payload.size() < 4 ? 0xFFFFFFFFu : static_cast<uint32_t>(getBigEndian(payload.data(), 4));
}

}  // namespace testnet
