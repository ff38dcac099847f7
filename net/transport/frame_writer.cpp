/*
 * Queued senders are drained here into sealed frames that go to the socket one after another, by
 * either of two routes. A packet is sealed straight into writeBuffer_ and written whole, or filled
 * into the seal-ahead queue, from which several frames can go out in one send. A frame already in
 * flight is finished before the queue is looked at, and the queue runs empty before the plain
 * route fills again, so frames never overtake each other. A running byte total follows the senders
 * as they shrink.
 */
#include "net/transport/frame_writer.h"

#include <exception>

namespace trellisnet {

FrameWriter::FrameWriter(Client& client, size_t maxPayload)
    : client_(client), writeBuffer_(std::make_unique<EncryptedPacket>(maxPayload)) {}

void FrameWriter::queue(std::unique_ptr<MessageSender> sender) {
  // The size must be read before the move, which leaves `sender` null.
  senderBytes_ += sender->queuedBytes();
  sendQueue_.push_back(std::move(sender));
}

bool FrameWriter::hasPacketInFlight() const {
  return packetInFlight_ || (sealAhead_ != nullptr && !sealAhead_->empty());
}

int64_t FrameWriter::queuedBytes() const {
  int64_t bytes = senderBytes_;
  if (packetInFlight_) {
    // The packet's bytes left senderBytes_ when it was filled, so the unsent rest of its frame is
    // counted here: 1000 bytes with 400 written add 600.
    bytes += static_cast<int64_t>(writeBuffer_->frameBytes()) - writePosition_;
  }
  if (sealAhead_ != nullptr) bytes += static_cast<int64_t>(sealAhead_->unsentBytes());
  return bytes;
}

FrameWriter::Status FrameWriter::write(Socket& socket) {
  for (;;) {
    if (!packetInFlight_) {
      client_.atPacketBoundary();
      // Frames already queued must drain even when the client no longer seals ahead, or a plain
      // frame would overtake them.
      if ((sealAhead_ != nullptr && !sealAhead_->empty()) ||
          (!sendQueue_.empty() && client_.maySealAhead())) {
        if (const std::optional<Status> status = writeSealedAhead(socket)) return *status;
      }
      PlaintextBuffer& plaintext = client_.packetPlaintext();
      if (fillNextPacket(plaintext) == MessageSendStatus::NOTHING_SENT) return Status::kIdle;
      client_.sealPacket(*writeBuffer_, plaintext);
      writePosition_ = 0;
      packetInFlight_ = true;
    }
    const uint64_t total = writeBuffer_->frameBytes();
    // After a blocked send packetInFlight_ stays true, so the next call resumes at writePosition_
    // without filling or sealing again.
    while (static_cast<uint64_t>(writePosition_) < total) {
      bool wouldBlock = false;
      const int32_t sent = socket.send(
          writeBuffer_->data() + writePosition_,
          static_cast<uint32_t>(total - static_cast<uint64_t>(writePosition_)), wouldBlock);
      if (sent < 0) return wouldBlock ? Status::kBlocked : Status::kFailed;
      writePosition_ += sent;
      client_.onBytesSent(sent);
    }
    packetInFlight_ = false;
  }
}

MessageSendStatus FrameWriter::fillNextPacket(PlaintextBuffer& plaintext) {
  while (!sendQueue_.empty()) {
    MessageSendStatus status;
    MessageSender& sender = *sendQueue_.front();
    const int64_t before = sender.queuedBytes();
    filling_ = true;
    try {
      status = sender.fillPacket(plaintext);
    } catch (const std::exception& e) {
      client_.logSenderFailure(std::string("Message sender failed: ") + e.what());
      status = MessageSendStatus::NOTHING_SENT;
    }
    filling_ = false;
    // Only the change is added: going from 5000 to 4000 with more to follow adds -1000, while a
    // sender that ends or fails takes its whole 5000 out.
    senderBytes_ += (status == MessageSendStatus::SENT_MORE ? sender.queuedBytes() : 0) - before;
    if (status == MessageSendStatus::NOTHING_SENT) {
      sendQueue_.pop_front();
      continue;
    }
    if (status == MessageSendStatus::SENT_LAST) {
      sendQueue_.pop_front();
    } else {
      // The sender stays at the front, so packets of two messages never mix.
      client_.onSenderProgress();
    }
    return status;
  }
  return MessageSendStatus::NOTHING_SENT;
}

std::optional<FrameWriter::Status> FrameWriter::writeSealedAhead(Socket& socket) {
  const size_t packetSize = client_.packetPlaintext().capacity();
  // A queue of the old packet size is replaced only once empty, since its frames must still go
  // out.
  if (sealAhead_ == nullptr || (sealAhead_->empty() && sealAhead_->maxPayload() != packetSize)) {
    sealAhead_ = std::make_unique<SealAheadQueue>(packetSize);
  }
  for (;;) {
    // Every free frame is filled first, so that the worker seals the next
    // ones while this thread sends.
    while (!sealAhead_->full() && client_.maySealAhead() &&
           sealAhead_->maxPayload() == packetSize) {
      const MessageSendStatus status = fillNextPacket(sealAhead_->nextPlaintext());
      if (status == MessageSendStatus::NOTHING_SENT) break;
      // Parameters are taken only for a packet that was really filled, so an empty attempt uses up
      // none.
      sealAhead_->push(client_.nextSealParameters(), status == MessageSendStatus::SENT_MORE);
    }
    if (sealAhead_->empty()) {
      // Senders remain but may not fill this queue now, so write() seals the next packet the plain
      // way.
      if (!sendQueue_.empty()) return std::nullopt;
      return Status::kIdle;
    }
    iovec pieces[SealAheadQueue::kDepth];
    const size_t count = sealAhead_->sealedFront(pieces, SealAheadQueue::kDepth);
    bool wouldBlock = false;
    const int32_t sent = socket.send(pieces, count, wouldBlock);
    if (sent < 0) return wouldBlock ? Status::kBlocked : Status::kFailed;
    sealAhead_->consume(static_cast<size_t>(sent));
    client_.onBytesSent(sent);
  }
}

bool FrameWriter::resize(size_t maxPayload) {
  // The buffer still holds the unsent rest of the frame.
  if (packetInFlight_) return false;
  writeBuffer_ = std::make_unique<EncryptedPacket>(maxPayload);
  return true;
}

void FrameWriter::reset() {
  writePosition_ = 0;
  sendQueue_.clear();
  senderBytes_ = 0;
  // Frames sealed ahead are dropped unsent; the counters they took stay
  // taken.
  sealAhead_.reset();
  packetInFlight_ = false;
}

}  // namespace trellisnet
