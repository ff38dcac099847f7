/*
 * Checks sealing and opening of packet frames against a separate test codec and against fixed byte
 * positions. A payload goes into a PlaintextBuffer, is sealed into an EncryptedPacket and is
 * compared as raw bytes; in the other direction, codec bytes are loaded into a packet and opened.
 * The sizes used throughout follow from the layout: 8 bytes of identifier, 4 of big-endian length,
 * 24 of nonce, then the payload plus 16 bytes. The length field counts only that last part, so a
 * frame is 52 bytes longer than its payload.
 */
#include "net/transport/packet_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "frame_codec.h"

using namespace trellis::foundation;

namespace trellisnet {
namespace {

using testnet::Bytes;

constexpr size_t kMax = 2048;

Key testKey(uint8_t seed) {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 7);
  return key;
}

// The sixteen id bytes are fixed at 0xA0 to 0xAF, so two test nonces differ only through the
// counter.
Nonce testNonce(uint64_t counter) {
  std::array<uint8_t, 16> id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  return makeNonce(id.data(), counter);
}

Bytes patternBytes(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 5);
  return bytes;
}

// Does no bounds check: the payload must fit the buffer's capacity. Setting length matters as much
// as the copy, since a new buffer has length -1 and sealing refuses that.
void fill(PlaintextBuffer& plaintext, const Bytes& payload) {
  std::copy(payload.begin(), payload.end(), plaintext.payload());
  plaintext.length = static_cast<int32_t>(payload.size());
}

// The size comes from the frame's own length field, so call this only once that field is valid.
Bytes frameBytes(const EncryptedPacket& frame) {
  return Bytes(frame.data(), frame.data() + frame.frameBytes());
}

// A failed ASSERT returns from this helper only, not from the calling test; the copy is skipped
// and the test runs on with the frame as it was.
void load(EncryptedPacket& frame, const Bytes& bytes) {
  ASSERT_LE(bytes.size(), frame.size());
  std::memcpy(frame.data(), bytes.data(), bytes.size());
}

TEST(PacketFrame, BuffersStartWithTheFrameOfAnEmptyPlaintext) {
  EncryptedPacket frame(512);
  // 512 + 52 for the frame. The plaintext buffer below has 32 bytes more than its capacity, the
  // headroom in front of the payload.
  EXPECT_EQ(frame.size(), 564u);
  EXPECT_EQ(frame.lengthField(), 16u);
  PlaintextBuffer plaintext(512);
  EXPECT_EQ(plaintext.length, -1);
  EXPECT_EQ(plaintext.capacity(), 512u);
  EXPECT_EQ(plaintext.bytes.size(), 544u);
}

// The library's frame must be what the test codec, written from the byte
// layout, opens; and the other way round.
TEST(PacketFrame, SealAndOpenAgreeWithAnIndependentCodec) {
  struct Case {
    size_t size;
    size_t expectedFrame;
  };
  // Payloads of 1 and 4 bytes give 53 and 56, so nothing is padded. The last case fills both
  // buffers to the end: 2048 + 52 = 2100.
  const Case cases[] = {{0, 52}, {4, 56}, {1, 53}, {1000, 1052}, {kMax, kMax + 52}};
  const Key key = testKey(1);
  const testnet::FrameKey codecKey = key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes payload = patternBytes(c.size);
    const Nonce nonce = testNonce(c.size + 1);

    EncryptedPacket frame(kMax);
    PlaintextBuffer plaintext(kMax);
    fill(plaintext, payload);
    encryptPacketWithKey(frame, plaintext, key, nonce, PeerProtocolId);
    EXPECT_EQ(frame.frameBytes(), c.expectedFrame);
    EXPECT_EQ(frame.lengthField(), c.size + 16);
    testnet::OpenedFrame opened;
    ASSERT_TRUE(testnet::openFrame(frameBytes(frame), codecKey, opened));
    EXPECT_EQ(opened.identifier, PeerProtocolId);
    EXPECT_EQ(opened.nonce, nonce);
    EXPECT_EQ(opened.payload, payload);

    EncryptedPacket incoming(kMax);
    // The other direction uses another identifier; opening takes none as an argument, so it
    // succeeds for either.
    load(incoming, testnet::sealFrame(AuthProtocolId, codecKey, nonce, payload));
    PlaintextBuffer received(kMax);
    ASSERT_TRUE(decryptPacketWithKey(incoming, received, key));
    EXPECT_EQ(received.length, static_cast<int32_t>(c.size));
    EXPECT_EQ(Bytes(received.payload(), received.payload() + c.size), payload);
    EXPECT_EQ(incoming.nonce(), nonce);
    // The headroom must read as zero after an open, not hold leftovers of the work.
    for (size_t i = 0; i < kPlaintextHeadroom; ++i) EXPECT_EQ(received.bytes[i], 0) << i;
  }
}

TEST(PacketFrame, PingFrameMatchesTheLayout) {
  EncryptedPacket frame(512);
  PlaintextBuffer plaintext(512);
  fill(plaintext, testnet::typedPayload(100));
  encryptPacketWithKey(frame, plaintext, testKey(2), testNonce(1), ControlProtocolId);
  const Bytes bytes = frameBytes(frame);
  // A 4-byte payload: 4 + 52 = 56 in all, and 4 + 16 = 20 in the length field.
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(testnet::getBigEndian(bytes.data(), 8), ControlProtocolId);
  EXPECT_EQ(testnet::getBigEndian(bytes.data() + 8, 4), 20u);
  const Nonce nonce = testNonce(1);
  EXPECT_EQ(0, std::memcmp(bytes.data() + 12, nonce.data(), 24));
}

// Every byte from the nonce on is covered: changing one, the wrong key, or a
// length below 16 fails, and the frame's nonce bytes survive every attempt.
TEST(PacketFrame, TamperedFramesAndWrongKeysFailToOpen) {
  const Key key = testKey(3);
  const Nonce nonce = testNonce(9);
  const Bytes sealed = testnet::sealFrame(PeerProtocolId, key, nonce, patternBytes(300));
  // 12 and 35 are the ends of the nonce, 36 and 51 those of the first 16 sealed bytes, 52 the byte
  // after them, and the last offset is 351, the end of the frame.
  const size_t offsets[] = {12, 20, 35, 36, 51, 52, 200, sealed.size() - 1};
  for (size_t offset : offsets) {
    SCOPED_TRACE(offset);
    Bytes damaged = sealed;
    damaged[offset] ^= 0x01;
    EncryptedPacket frame(kMax);
    load(frame, damaged);
    PlaintextBuffer plaintext(kMax);
    EXPECT_FALSE(decryptPacketWithKey(frame, plaintext, key));
    EXPECT_EQ(plaintext.length, -1);
    EXPECT_EQ(frameBytes(frame), damaged);
  }
  // One frame and one plaintext buffer serve both attempts: a failed open must leave them fit for
  // a try with another key.
  EncryptedPacket frame(kMax);
  load(frame, sealed);
  PlaintextBuffer plaintext(kMax);
  EXPECT_FALSE(decryptPacketWithKey(frame, plaintext, testKey(4)));
  EXPECT_EQ(frameBytes(frame), sealed);
  EXPECT_TRUE(decryptPacketWithKey(frame, plaintext, key));
}

TEST(PacketFrame, LengthFieldsOutsideTheBuffersFailWithoutOpening) {
  const Key key = testKey(5);
  // 0 and 15 are below the 16 bytes that even an empty payload needs. 2065 is one more than the
  // largest length that fits, 2048 + 16. The last value would wrap to 35 if the 36 bytes ahead of
  // the sealed part were added in 32 bits.
  const uint32_t lengths[] = {0, 15, kMax + 17, 0xFFFFFFFFu};
  for (uint32_t length : lengths) {
    SCOPED_TRACE(length);
    EncryptedPacket frame(kMax);
    testnet::putBigEndian(frame.data() + 8, length, 4);
    PlaintextBuffer plaintext(kMax);
    // A value other than -1, so that the -1 expected below must come from the failed open and not
    // from the constructor.
    plaintext.length = 7;
    EXPECT_FALSE(decryptPacketWithKey(frame, plaintext, key));
    EXPECT_EQ(plaintext.length, -1);
  }
  // A frame buffer larger than the plaintext buffer: the plaintext's room is
  // what bounds the open.
  EncryptedPacket large(4096);
  // The 3052-byte frame fits its 4148-byte buffer, but 3000 bytes of payload exceed the 2048 of
  // the plaintext buffer.
  load(large, testnet::sealFrame(PeerProtocolId, key, testNonce(1), patternBytes(3000)));
  PlaintextBuffer small(kMax);
  EXPECT_FALSE(decryptPacketWithKey(large, small, key));
}

TEST(PacketFrame, SameNonceGivesTheSameFrameAndCountersChangeItFromTheNonceOn) {
  const Key key = testKey(6);
  PlaintextBuffer plaintext(kMax);
  fill(plaintext, patternBytes(64));
  EncryptedPacket a(kMax), b(kMax), c(kMax);
  // One plaintext is sealed three times without refilling, so sealing must also leave it as it
  // was.
  encryptPacketWithKey(a, plaintext, key, testNonce(1), PeerProtocolId);
  encryptPacketWithKey(b, plaintext, key, testNonce(1), PeerProtocolId);
  encryptPacketWithKey(c, plaintext, key, testNonce(2), PeerProtocolId);
  EXPECT_EQ(frameBytes(a), frameBytes(b));
  const Bytes first = frameBytes(a), third = frameBytes(c);
  // Bytes 0 to 11, identifier and length, do not depend on the nonce. The next check starts at 36
  // to skip the nonce itself, which differs anyway.
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 12, third.begin()));
  EXPECT_NE(Bytes(first.begin() + 36, first.end()), Bytes(third.begin() + 36, third.end()));
}

TEST(PacketFrame, AnOpenedBufferCanBeSealedAgain) {
  const Key key = testKey(7);
  EncryptedPacket frame(kMax);
  load(frame, testnet::sealFrame(PeerProtocolId, key, testNonce(1), patternBytes(100)));
  PlaintextBuffer plaintext(kMax);
  ASSERT_TRUE(decryptPacketWithKey(frame, plaintext, key));
  EncryptedPacket out(kMax);
  // The buffer goes straight from open to seal: the open has set its length and left payload and
  // headroom as sealing expects them.
  encryptPacketWithKey(out, plaintext, key, testNonce(2), PeerProtocolId);
  testnet::OpenedFrame opened;
  ASSERT_TRUE(testnet::openFrame(frameBytes(out), key, opened));
  EXPECT_EQ(opened.payload, patternBytes(100));
}

TEST(PacketFrame, PrecomputedKeySealsTheSameFrame) {
  const Key key = testKey(8);
  PlaintextBuffer plaintext(kMax);
  fill(plaintext, patternBytes(77));
  EncryptedPacket a(kMax), b(kMax);
  encryptPacketWithKey(a, plaintext, key, testNonce(3), AuthProtocolId);
  encryptPacketWithPrecomputedKey(b, plaintext, key, testNonce(3), AuthProtocolId);
  EXPECT_EQ(frameBytes(a), frameBytes(b));
}

TEST(PacketFrame, APlaintextThatDoesNotFitIsRefusedBeforeWriting) {
  PlaintextBuffer plaintext(kMax);
  EncryptedPacket frame(512);
  // 513 fits the plaintext buffer but is one byte too many for the frame. The length field still
  // reading 16, as constructed, shows that the exception came before the header was written.
  plaintext.length = 513;
  EXPECT_THROW(encryptPacketWithKey(frame, plaintext, testKey(9), testNonce(1), PeerProtocolId),
               std::length_error);
  EXPECT_EQ(frame.lengthField(), 16u);
  // The state of a buffer that was never filled, or whose last open failed, is refused with the
  // same exception.
  plaintext.length = -1;
  EXPECT_THROW(encryptPacketWithKey(frame, plaintext, testKey(9), testNonce(1), PeerProtocolId),
               std::length_error);
}

}  // namespace
}  // namespace trellisnet
