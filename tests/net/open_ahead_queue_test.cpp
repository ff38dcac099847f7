/*
 * Seals runs of frames with the test codec into one contiguous buffer, pushes pointers into that
 * buffer through the queue, and compares what comes out with the payloads kept aside. The offsets
 * tie the steps together: they give the pointer and size for each push and the address expected
 * back from the take. The buffer therefore has to stay alive and must not be resized while frames
 * are queued. Order, per-frame keys, failure of a single frame and clearing are checked this way.
 */
#include "net/transport/open_ahead_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "frame_codec.h"

using namespace trellis::foundation;

namespace trellisnet {
namespace {

using testnet::Bytes;

constexpr size_t kMax = 65000;

Key testKey(uint8_t seed = 0x51) {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 3);
  return key;
}

Bytes payloadOf(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 29);
  return bytes;
}

// Frames of the given payload sizes, one after the other in one buffer.
struct Stream {
  // Frame i occupies bytes offsets[i] up to offsets[i + 1], so offsets has one entry more than
  // payloads.
  Bytes bytes;
  std::vector<size_t> offsets;
  std::vector<Bytes> payloads;
};

Stream streamOf(const std::vector<size_t>& sizes, const Key& key) {
  Stream stream;
  const std::array<uint8_t, 16> id{7, 7, 7};
  testnet::FrameKey frameKey;
  std::copy(key.begin(), key.end(), frameKey.begin());
  for (size_t i = 0; i < sizes.size(); ++i) {
    stream.payloads.push_back(payloadOf(sizes[i], static_cast<uint8_t>(i)));
    // The counter i + 1 gives each frame its own nonce under the shared key.
    const Bytes frame = testnet::sealFrame(PeerProtocolId, frameKey, testnet::nonceOf(id, i + 1),
                                           stream.payloads.back());
    stream.offsets.push_back(stream.bytes.size());
    stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
  }
  // The end of the last frame, without which its size could not be computed.
  stream.offsets.push_back(stream.bytes.size());
  return stream;
}

// More frames than the queue holds, pushed as room comes: each comes out in
// turn, opened, its plaintext the payload, the stream's bytes untouched; a
// frame that does not verify fails alone.
TEST(OpenAheadQueueTest, FramesComeOutInTurnOpenedAsOpeningEachAlone) {
  const Key key = testKey();
  std::vector<size_t> sizes;
  // Index 0, 5, 10 and so on get 7 bytes and the rest nearly kMax (index 1 gets 64999), so
  // neighbours differ in size and in the work they need.
  for (size_t i = 0; i < 3 * OpenAheadQueue::kDepth; ++i)
    sizes.push_back(i % 5 == 0 ? 7 : kMax - i);
  Stream stream = streamOf(sizes, key);
  const size_t bad = 20;
  // Frame 20 has a 7-byte payload, as 20 % 5 is 0. The copy below is taken after this flip, so the
  // final comparison expects the damaged byte too.
  stream.bytes[stream.offsets[bad + 1] - 3] ^= 0x40;
  const Bytes original = stream.bytes;
  // Declared before the queue, and so destroyed after it.
  CryptoWorkers workers;
  OpenAheadQueue queue(kMax, workers);
  size_t pushed = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Topping up before each take keeps pushed ahead of i, so the queue is never empty at
    // takeFront.
    while (pushed < sizes.size() && !queue.full()) {
      queue.push(stream.bytes.data() + stream.offsets[pushed],
                 stream.offsets[pushed + 1] - stream.offsets[pushed], key);
      ++pushed;
    }
    const OpenAheadQueue::Opened opened = queue.takeFront();
    ASSERT_EQ(opened.frame, stream.bytes.data() + stream.offsets[i]);
    EXPECT_EQ(opened.key, key);
    EXPECT_EQ(opened.ok, i != bad) << i;
    if (i == bad) continue;
    ASSERT_EQ(opened.plaintext->length, static_cast<int32_t>(sizes[i])) << i;
    EXPECT_TRUE(Bytes(opened.plaintext->payload(), opened.plaintext->payload() + sizes[i]) ==
                stream.payloads[i])
        << i;
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(stream.bytes == original);
}

// Both frames are sealed with the 0x10 key, so the second fails only because its own entry carries
// 0x20.
TEST(OpenAheadQueueTest, AFrameIsOpenedWithTheKeyItWasQueuedWith) {
  const Stream stream = streamOf({100, 100}, testKey(0x10));
  Bytes bytes = stream.bytes;
  CryptoWorkers workers;
  OpenAheadQueue queue(kMax, workers);
  queue.push(bytes.data(), stream.offsets[1], testKey(0x10));
  queue.push(bytes.data() + stream.offsets[1], stream.offsets[2] - stream.offsets[1],
             testKey(0x20));
  EXPECT_TRUE(queue.takeFront().ok);
  const OpenAheadQueue::Opened other = queue.takeFront();
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.key, testKey(0x20));
}

TEST(OpenAheadQueueTest, ClearDropsWhatIsQueuedAndTheQueueGoesOn) {
  const Key key = testKey();
  Stream stream = streamOf(std::vector<size_t>(OpenAheadQueue::kDepth, kMax), key);
  CryptoWorkers workers;
  OpenAheadQueue queue(kMax, workers);
  for (size_t i = 0; i < OpenAheadQueue::kDepth; ++i) {
    queue.push(stream.bytes.data() + stream.offsets[i], stream.offsets[i + 1] - stream.offsets[i],
               key);
  }
  EXPECT_TRUE(queue.full());
  // One take leaves kDepth - 1 frames for clear to drop.
  queue.takeFront();
  queue.clear();
  EXPECT_TRUE(queue.empty());
  // Frame 3 was among those dropped; queued again, it must open as if new.
  queue.push(stream.bytes.data() + stream.offsets[3], stream.offsets[4] - stream.offsets[3], key);
  const OpenAheadQueue::Opened opened = queue.takeFront();
  EXPECT_EQ(opened.frame, stream.bytes.data() + stream.offsets[3]);
  EXPECT_TRUE(opened.ok);
  EXPECT_TRUE(Bytes(opened.plaintext->payload(), opened.plaintext->payload() + kMax) ==
              stream.payloads[3]);
}

}  // namespace
}  // namespace trellisnet
