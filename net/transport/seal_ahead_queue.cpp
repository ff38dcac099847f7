#include "net/transport/seal_ahead_queue.h"

#include <algorithm>
#include <stdexcept>

namespace trellisnet {

SealAheadQueue::SealAheadQueue(size_t maxPayload, CryptoWorkers& workers)
    : maxPayload_(maxPayload), workers_(workers), frames_(kDepth) {}

SealAheadQueue::~SealAheadQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    waiting_.clear();
  }
  // A seal in progress ends before the frames go.
  if (joined_) workers_.leave(*this);
}

PlaintextBuffer& SealAheadQueue::nextPlaintext() {
  if (full()) throw std::logic_error("Seal-ahead queue is full");
  std::unique_ptr<Frame>& frame = frames_[(head_ + count_) % kDepth];
  if (frame == nullptr) frame = std::make_unique<Frame>(maxPayload_);
  return frame->plaintext;
}

void SealAheadQueue::push(const SealParameters& parameters, bool moreFollow) {
  if (full() || frames_[(head_ + count_) % kDepth] == nullptr) {
    throw std::logic_error("Seal-ahead queue has no frame filled");
  }
  Frame& frame = *frames_[(head_ + count_) % kDepth];
  const int32_t length = frame.plaintext.length;
  if (length < 0 || static_cast<size_t>(length) > maxPayload_) {
    throw std::length_error("Plaintext does not fit the packet");
  }
  frame.parameters = parameters;
  frame.sent = 0;
  ++count_;
  unsentBytes_ += static_cast<size_t>(length) + kFrameOverheadBytes;
  if (!moreFollow || static_cast<size_t>(length) < kWorkerMinPayload) {
    seal(frame);
    std::lock_guard<std::mutex> lock(mutex_);
    frame.state = State::Sealed;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frame.state = State::Waiting;
    waiting_.push_back(&frame);
  }
  if (!joined_) {
    workers_.join(*this, 1);
    joined_ = true;
  }
  // Without a worker the frame waits for this thread to seal it in turn.
  workers_.wake(*this);
}

size_t SealAheadQueue::sealedFront(iovec* pieces, size_t maxPieces) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Frame& oldest = at(0);
  while (oldest.state != State::Sealed) {
    if (waiting_.empty()) {
      sealed_.wait(lock);  // the worker is sealing the oldest
      continue;
    }
    // The oldest frame the worker has not taken yet (the oldest of all, or
    // the next one while the worker seals that) is sealed here: waiting
    // would add the worker's wake-up, or leave this thread idle while a
    // worker on a slow core falls behind.
    sealWaiting(lock);
  }
  size_t n = 0;
  for (size_t i = 0; i < count_ && n < maxPieces; ++i) {
    Frame& frame = at(i);
    if (frame.state != State::Sealed) break;
    pieces[n].iov_base = frame.frame.data() + frame.sent;
    pieces[n].iov_len = static_cast<size_t>(frame.frame.frameBytes()) - frame.sent;
    ++n;
  }
  return n;
}

void SealAheadQueue::consume(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  unsentBytes_ -= std::min(bytes, unsentBytes_);
  while (bytes > 0 && count_ > 0) {
    Frame& frame = at(0);
    const size_t left = static_cast<size_t>(frame.frame.frameBytes()) - frame.sent;
    if (bytes < left) {
      frame.sent += bytes;
      return;
    }
    bytes -= left;
    frame.state = State::Free;
    head_ = (head_ + 1) % kDepth;
    --count_;
  }
  // Packets that go out one at a time keep using the first frame.
  if (count_ == 0) head_ = 0;
}

void SealAheadQueue::seal(Frame& frame) {
  const SealParameters& p = frame.parameters;
  encryptPacketWithKey(frame.frame, frame.plaintext, p.key, p.nonce, p.protocolIdentifier);
}

void SealAheadQueue::sealWaiting(std::unique_lock<std::mutex>& lock) {
  Frame* frame = waiting_.front();
  waiting_.pop_front();
  frame->state = State::Sealing;
  lock.unlock();
  seal(*frame);
  lock.lock();
  frame->state = State::Sealed;
}

void SealAheadQueue::runJob() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_ || waiting_.empty()) return;  // the network thread took it
  sealWaiting(lock);
  sealed_.notify_one();
}

}  // namespace trellisnet
