#include "net/transport/open_ahead_queue.h"

#include <stdexcept>

using trellis::foundation::Key;

namespace trellisnet {

OpenAheadQueue::OpenAheadQueue(size_t maxPayload, CryptoWorkers& workers)
    : maxPayload_(maxPayload), workers_(workers), entries_(kDepth) {}

OpenAheadQueue::~OpenAheadQueue() { leaveWorkers(); }

void OpenAheadQueue::leaveWorkers() {
  clear();
  if (!joined_) return;
  workers_.leave(*this);
  joined_ = false;
}

void OpenAheadQueue::push(uint8_t* frame, size_t size, const Key& key) {
  if (full()) throw std::logic_error("Open-ahead queue is full");
  std::unique_ptr<Entry>& slot = entries_[(head_ + count_) % kDepth];
  if (slot == nullptr) slot = std::make_unique<Entry>(maxPayload_);
  Entry& entry = *slot;
  entry.frame = frame;
  entry.size = size;
  entry.key = key;
  entry.ok = false;
  ++count_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entry.state = State::Waiting;
    waiting_.push_back(&entry);
  }
  if (!joined_) {
    workers_.join(*this, kWorkers);
    joined_ = true;
  }
  // Without a worker the frame waits for this thread to open it in turn.
  workers_.wake(*this);
}

OpenAheadQueue::Opened OpenAheadQueue::takeFront() {
  if (empty()) throw std::logic_error("Open-ahead queue is empty");
  Entry& entry = *entries_[head_];
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (entry.state != State::Opened) {
      if (!waiting_.empty()) {
        // The oldest frame nobody has taken: the front itself, or the next
        // one while the worker opens the front.
        openWaiting(lock);
      } else {
        opened_.wait(lock);
      }
    }
    entry.state = State::Free;
  }
  head_ = (head_ + 1) % kDepth;
  --count_;
  return Opened{entry.frame, entry.size, entry.key, entry.ok, &entry.plaintext};
}

void OpenAheadQueue::clear() {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.clear();
  opened_.wait(lock, [this] { return opening_ == 0; });
  for (auto& entry : entries_) {
    if (entry != nullptr) entry->state = State::Free;
  }
  head_ = 0;
  count_ = 0;
}

void OpenAheadQueue::open(Entry& entry) {
  EncryptedPacket frame(entry.frame, entry.size);
  entry.ok = decryptPacketWithKey(frame, entry.plaintext, entry.key);
}

void OpenAheadQueue::openWaiting(std::unique_lock<std::mutex>& lock) {
  Entry* entry = waiting_.front();
  waiting_.pop_front();
  entry->state = State::Opening;
  lock.unlock();
  open(*entry);
  lock.lock();
  entry->state = State::Opened;
}

void OpenAheadQueue::runJob() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (waiting_.empty()) return;  // the network thread took it, or a clear
  Entry* entry = waiting_.front();
  waiting_.pop_front();
  entry->state = State::Opening;
  ++opening_;
  lock.unlock();
  open(*entry);
  lock.lock();
  entry->state = State::Opened;
  --opening_;
  opened_.notify_all();
}

}  // namespace trellisnet
