// The encrypted packet frame every TCP packet and LAN announcement travels
// in, the plaintext buffer packets are built and received in, and the
// protocol identifier of each channel.
//
// Frame layout (numbers big-endian):
//   0   8   protocol identifier of the channel
//   8   4   L = plaintext length + 16
//   12  24  nonce: 16-byte nonce id, then a 64-bit counter
//   36  16  Poly1305 tag
//   52  L-16 XSalsa20 ciphertext of the plaintext
// A frame is plaintext length + 52 bytes. Sealing and opening work in place on
// buffers allocated once per connection, and keep no state: any thread may
// use them on buffers it owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/random.h"

namespace trellisnet {

// Channel identifiers, written into every frame of the channel.
constexpr uint64_t AuthProtocolId = 0xBBC58BFE8F7D636Cull;
constexpr uint64_t ControlProtocolId = 0xB067B21F505660D1ull;
constexpr uint64_t PeerProtocolId = 0xF85DBF128A514517ull;
constexpr uint64_t LanBroadcastProtocolId = 0xB87B7509A89E975Aull;
// The first packet of a relayed peer link, which is not sealed.
constexpr uint64_t RelayTicketProtocolId = 0x1D4C520C71C230F8ull;

constexpr size_t kFrameLengthOffset = 8;
constexpr size_t kFrameNonceOffset = 12;
constexpr size_t kFrameHeaderBytes = 36;  // identifier, L, nonce
constexpr size_t kFrameTagBytes = 16;
constexpr size_t kFrameOverheadBytes = 52;  // header and tag
constexpr size_t kPlaintextHeadroom = 32;   // zero bytes ahead of a NaCl secretbox message

// A plaintext payload with `Headroom` bytes in front of it. The headroom is
// zero whenever the buffer is sealed or after it was opened; the payload
// starts at offset Headroom.
template <size_t Headroom>
class TemplatedPlaintextBuffer {
 public:
  explicit TemplatedPlaintextBuffer(size_t maxPayload) : bytes(maxPayload + Headroom, 0) {}

  uint8_t* payload() { return bytes.data() + Headroom; }
  const uint8_t* payload() const { return bytes.data() + Headroom; }
  // Payload bytes the buffer can hold.
  size_t capacity() const { return bytes.size() - Headroom; }

  // Payload bytes held; -1 when the buffer holds no packet.
  int32_t length = -1;
  std::vector<uint8_t> bytes;
};

using PlaintextBuffer = TemplatedPlaintextBuffer<kPlaintextHeadroom>;

// A buffer for one frame, sized for the largest payload plus 52 bytes; it is
// created holding L = 16, the frame of an empty plaintext. It may instead
// view a frame that lies in a buffer owned elsewhere (a connection's receive
// buffer, so that a frame is opened where it arrived), which must outlive the
// view.
class EncryptedPacket {
 public:
  explicit EncryptedPacket(size_t maxPayload);
  EncryptedPacket(uint8_t* frame, size_t size) : view_(frame), viewSize_(size) {}

  uint8_t* data() { return view_ != nullptr ? view_ : bytes_.data(); }
  const uint8_t* data() const { return view_ != nullptr ? view_ : bytes_.data(); }
  // The buffer's size: the largest frame it can hold.
  size_t size() const { return view_ != nullptr ? viewSize_ : bytes_.size(); }

  uint64_t protocolIdentifier() const;
  uint32_t lengthField() const;
  // L + 36, without wrap-around.
  uint64_t frameBytes() const { return uint64_t{lengthField()} + kFrameHeaderBytes; }
  trellis::foundation::Nonce nonce() const;

 private:
  std::vector<uint8_t> bytes_;
  uint8_t* view_ = nullptr;
  size_t viewSize_ = 0;
};

// Seals the plaintext's `length` payload bytes into the frame with XSalsa20-
// Poly1305 under the key and nonce, writing frame bytes 0 to length + 52.
// A plaintext that does not fit the frame is a programming error:
// std::length_error "Plaintext does not fit the packet".
void encryptPacketWithKey(EncryptedPacket& frame, const PlaintextBuffer& plaintext,
                          const trellis::foundation::Key& key,
                          const trellis::foundation::Nonce& nonce, uint64_t protocolIdentifier);

// The same frame, sealed through the NaCl box operation for a precomputed
// key (the same cipher); used for the first packet of an authentication
// connection.
void encryptPacketWithPrecomputedKey(EncryptedPacket& frame, const PlaintextBuffer& plaintext,
                                     trellis::foundation::Key key,
                                     const trellis::foundation::Nonce& nonce,
                                     uint64_t protocolIdentifier);

// Opens the complete frame in `frame` into the plaintext; true when the tag
// verified. It fails without touching the plaintext's payload when L is below
// 16 or the frame or its plaintext would not fit the buffers. On failure the
// plaintext's length is -1 and its bytes must not be used. The frame's nonce
// bytes are the same afterwards, whatever the outcome. The protocol
// identifier is not looked at.
bool decryptPacketWithKey(EncryptedPacket& frame, PlaintextBuffer& plaintext,
                          const trellis::foundation::Key& key);

}  // namespace trellisnet
