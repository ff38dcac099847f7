// Test-side frame codec, written from the frame's byte layout with libsodium
// and independent of the library's sealing code:
//   identifier (8, big-endian) | L (4, big-endian) = payload + 16 |
//   nonce (24) | tag (16) | ciphertext (payload)
// The tag and ciphertext are exactly what crypto_secretbox_easy produces.
//
// A library of its own (trellis_test_frame_codec), which the test servers
// and the tests link; it uses libsodium only, nothing of the library.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace testnet {

using Bytes = std::vector<uint8_t>;
using FrameKey = std::array<uint8_t, 32>;
using FrameNonce = std::array<uint8_t, 24>;

// The low `bytes` bytes of `value`, big-endian.
void putBigEndian(uint8_t* out, uint64_t value, int bytes);
uint64_t getBigEndian(const uint8_t* in, int bytes);

// The nonce of a frame: the 16-byte id, then the counter (8, big-endian).
FrameNonce nonceOf(const std::array<uint8_t, 16>& id, uint64_t counter);

Bytes sealFrame(uint64_t identifier, const FrameKey& key, const FrameNonce& nonce,
                const Bytes& payload);

struct OpenedFrame {
  uint64_t identifier = 0;
  FrameNonce nonce{};
  Bytes payload;
};

// Opens one complete frame; false when the length field disagrees with the
// size or the tag does not verify.
bool openFrame(const Bytes& frame, const FrameKey& key, OpenedFrame& opened);

// A payload that is a 32-bit big-endian message type and nothing else.
Bytes typedPayload(uint32_t type);

// A payload that starts with a 32-bit big-endian message type.
Bytes typedPayload(uint32_t type, const Bytes& body);

// The 32-bit big-endian message type in front of a payload; 0xFFFFFFFF when
// it is too short to hold one.
uint32_t payloadType(const Bytes& payload);

}  // namespace testnet
