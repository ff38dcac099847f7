#include "net/transport/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "foundation/strings.h"

namespace trellisnet {

FrameReader::FrameReader(Client& client, size_t maxPayload)
    : client_(client),
      maxPayload_(maxPayload),
      readBuffer_(std::make_unique<EncryptedPacket>(maxPayload)) {}

FrameReader::Status FrameReader::next(Socket& socket, Frame& frame) {
  for (;;) {
    uint64_t target = kFrameHeaderBytes;
    if (static_cast<size_t>(readPosition_) >= kFrameHeaderBytes) {
      target = readBuffer_->frameBytes();
      if (target > readBuffer_->size()) return Status::kTooLarge;
      if (static_cast<uint64_t>(readPosition_) == target) {
        readPosition_ = 0;
        frame = Frame{readBuffer_.get(), nullptr};
        return Status::kFrame;
      }
    }
    if (inboundStart_ == inboundEnd_) {
      // No frame opened ahead may lie in the buffer that is refilled.
      if (openAhead_ != nullptr && !openAhead_->empty()) openAhead_->clear();
      // Reading as much as the socket holds, rather than one frame's header
      // and then its body, means far fewer receive calls and window updates
      // on a busy link, and so far fewer rounds in which the peer's queued
      // data is pushed on this thread.
      if (inbound_.empty()) inbound_.resize(kInboundBufferBytes);
      bool wouldBlock = false;
      const int32_t received =
          socket.recv(inbound_.data(), static_cast<uint32_t>(inbound_.size()), wouldBlock);
      if (received < 0) {
        if (!wouldBlock) return Status::kFailed;
        if (client_.logsEveryRead()) client_.logRead("Recv would block");
        return Status::kWouldBlock;
      }
      if (received == 0) return Status::kPeerClosed;
      inboundStart_ = 0;
      inboundEnd_ = static_cast<size_t>(received);
    }
    if (readPosition_ == 0 && inboundEnd_ - inboundStart_ >= kFrameHeaderBytes) {
      // A frame that arrived whole is opened where it lies, saving a copy of
      // every byte; only frames split between two receives are reassembled.
      EncryptedPacket header(inbound_.data() + inboundStart_, kFrameHeaderBytes);
      const uint64_t frameBytes = header.frameBytes();
      if (frameBytes > readBuffer_->size()) return Status::kTooLarge;
      if (frameBytes <= inboundEnd_ - inboundStart_) {
        inPlace_.emplace(inbound_.data() + inboundStart_, static_cast<size_t>(frameBytes));
        opened_ = openAhead(static_cast<size_t>(frameBytes));
        inboundStart_ += static_cast<size_t>(frameBytes);
        if (client_.logsEveryRead()) {
          const int bytes = static_cast<int>(frameBytes);
          client_.logRead(formatString("Received %d bytes (packet: %d/%d)", bytes, bytes, bytes));
        }
        frame = Frame{&*inPlace_, opened_ ? &*opened_ : nullptr};
        return Status::kFrame;
      }
    }
    const size_t wanted = static_cast<size_t>(target - static_cast<uint64_t>(readPosition_));
    const size_t taken = std::min(wanted, inboundEnd_ - inboundStart_);
    std::memcpy(readBuffer_->data() + readPosition_, inbound_.data() + inboundStart_, taken);
    inboundStart_ += taken;
    readPosition_ += static_cast<int32_t>(taken);
    if (client_.logsEveryRead()) {
      // One line per piece of a frame, as if each had been received alone.
      const int pieceBytes = static_cast<int>(taken);
      if (static_cast<size_t>(readPosition_) >= kFrameHeaderBytes) {
        client_.logRead(formatString("Received %d bytes (packet: %d/%llu)", pieceBytes,
                                     readPosition_,
                                     static_cast<unsigned long long>(readBuffer_->frameBytes())));
      } else {
        client_.logRead(formatString("Received %d bytes (unknown total)", pieceBytes));
      }
    }
  }
}

std::optional<OpenAheadQueue::Opened> FrameReader::openAhead(size_t frameBytes) {
  const std::optional<Key> key = client_.openAheadKey();
  if (!key) {
    if (openAhead_ != nullptr) openAhead_->clear();
    return std::nullopt;
  }
  if (openAhead_ == nullptr || openAhead_->maxPayload() != maxPayload_) {
    openAhead_ = std::make_unique<OpenAheadQueue>(maxPayload_);
  }
  // The size of the whole frame at `offset` that the read buffer would take
  // and that is worth handing over, else 0.
  const auto aheadFrameAt = [this](size_t offset) -> size_t {
    if (inboundEnd_ - offset < kFrameHeaderBytes) return 0;
    EncryptedPacket header(inbound_.data() + offset, kFrameHeaderBytes);
    const uint64_t bytes = header.frameBytes();
    if (bytes > readBuffer_->size() || bytes > inboundEnd_ - offset ||
        bytes < OpenAheadQueue::kMinFrameBytes) {
      return 0;
    }
    return static_cast<size_t>(bytes);
  };
  if (openAhead_->empty()) {
    aheadEnd_ = inboundStart_;
    // A short frame, or one with no other behind it, is opened at its turn:
    // handing it over would cost more than it saves.
    if (aheadFrameAt(inboundStart_) == 0 || aheadFrameAt(inboundStart_ + frameBytes) == 0) {
      return std::nullopt;
    }
  }
  while (!openAhead_->full()) {
    const size_t bytes = aheadFrameAt(aheadEnd_);
    if (bytes == 0) break;
    openAhead_->push(inbound_.data() + aheadEnd_, bytes, *key);
    aheadEnd_ += bytes;
  }
  if (openAhead_->empty()) return std::nullopt;
  const OpenAheadQueue::Opened opened = openAhead_->takeFront();
  if (opened.frame != inbound_.data() + inboundStart_ || opened.size != frameBytes) {
    openAhead_->clear();  // not the frame in turn: nothing ahead is used
    return std::nullopt;
  }
  return opened;
}

bool FrameReader::resize(size_t maxPayload) {
  auto replacement = std::make_unique<EncryptedPacket>(maxPayload);
  // A partly received frame moves over when it fits the new buffer;
  // otherwise the change waits for the frame to end.
  if (static_cast<size_t>(readPosition_) > replacement->size()) return false;
  std::memcpy(replacement->data(), readBuffer_->data(), static_cast<size_t>(readPosition_));
  readBuffer_ = std::move(replacement);
  maxPayload_ = maxPayload;
  return true;
}

void FrameReader::reset() {
  readPosition_ = 0;
  inboundStart_ = inboundEnd_ = 0;
  // Frames opened ahead go, and so do the workers, as the sealing worker
  // does; the buffers stay for a plaintext in use.
  if (openAhead_ != nullptr) openAhead_->stopWorkers();
}

}  // namespace trellisnet
