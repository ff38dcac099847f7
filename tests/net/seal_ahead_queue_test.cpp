#include "net/transport/seal_ahead_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "frame_codec.h"
#include "net/transport/packet_frame.h"

using namespace trellis::foundation;

namespace trellisnet {
namespace {

using testnet::Bytes;

constexpr size_t kMax = 65000;

Key testKey() {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x51 + i * 3);
  return key;
}

Bytes payloadOf(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 29);
  return bytes;
}

struct Packet {
  Bytes payload;
  bool moreFollow;
};

// Full packets of a stream go to the worker (or are sealed by the sending
// thread when the worker has not taken them yet), short ones and last ones
// are sealed at once; taken out in pieces of odd sizes, the bytes are the
// frames of sealing every packet in turn, in order.
TEST(SealAheadQueue, FramesLeaveInOrderAsSealingInTurnMakesThem) {
  const std::array<uint8_t, 16> id = randomBytes16();
  std::vector<Packet> packets;
  for (int i = 0; i < 40; ++i) {
    const size_t size = i % 5 == 4 ? 100 : i % 7 == 6 ? 30000 : kMax;
    packets.push_back({payloadOf(size, static_cast<uint8_t>(i)), i % 7 != 6});
  }
  packets.push_back({payloadOf(5000, 99), false});

  CryptoWorkers workers;
  SealAheadQueue queue(kMax, workers);
  Bytes wire;
  size_t queued = 0;
  while (queued < packets.size() || !queue.empty()) {
    while (queued < packets.size() && !queue.full()) {
      PlaintextBuffer& plaintext = queue.nextPlaintext();
      ASSERT_EQ(plaintext.capacity(), kMax);
      const Packet& packet = packets[queued];
      std::copy(packet.payload.begin(), packet.payload.end(), plaintext.payload());
      plaintext.length = static_cast<int32_t>(packet.payload.size());
      ++queued;
      queue.push({testKey(), makeNonce(id.data(), queued), PeerProtocolId}, packet.moreFollow);
    }
    iovec pieces[SealAheadQueue::kDepth];
    const size_t count = queue.sealedFront(pieces, SealAheadQueue::kDepth);
    ASSERT_GE(count, 1u);
    // Less than the first piece, or into the second: frames leave partly sent too.
    size_t take = std::min<size_t>(pieces[0].iov_len, 40000);
    if (count > 1 && take == pieces[0].iov_len) take += pieces[1].iov_len / 2;
    size_t left = take;
    for (size_t i = 0; i < count && left > 0; ++i) {
      const size_t n = std::min(left, pieces[i].iov_len);
      const auto* bytes = static_cast<const uint8_t*>(pieces[i].iov_base);
      wire.insert(wire.end(), bytes, bytes + n);
      left -= n;
    }
    queue.consume(take);
  }

  Bytes expected;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Bytes frame = testnet::sealFrame(PeerProtocolId, testKey(), testnet::nonceOf(id, i + 1),
                                           packets[i].payload);
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  EXPECT_TRUE(wire == expected);
}

// Dropping the queue with frames handed to the worker and others sealed
// waits at most for the seal in progress and frees everything.
TEST(SealAheadQueue, DroppingItDropsEveryFrameUnsent) {
  const std::array<uint8_t, 16> id = randomBytes16();
  CryptoWorkers workers;
  auto queue = std::make_unique<SealAheadQueue>(kMax, workers);
  for (uint64_t counter = 1; !queue->full(); ++counter) {
    PlaintextBuffer& plaintext = queue->nextPlaintext();
    plaintext.length = static_cast<int32_t>(kMax);
    queue->push({testKey(), makeNonce(id.data(), counter), PeerProtocolId}, counter % 3 != 0);
  }
  EXPECT_THROW(queue->nextPlaintext(), std::logic_error);
  queue.reset();
}

TEST(SealAheadQueue, APlaintextThatDoesNotFitIsRefused) {
  CryptoWorkers workers;
  SealAheadQueue queue(1000, workers);
  PlaintextBuffer& plaintext = queue.nextPlaintext();
  plaintext.length = 1001;
  EXPECT_THROW(queue.push({testKey(), Nonce{}, PeerProtocolId}, true), std::length_error);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace trellisnet
