/*
 * Moves frames through a ring whose entries go from Free to Waiting, Opening, Opened and back to
 * Free. The network thread alone advances the ring and starts or joins workers, so head_, count_
 * and workers_ need no lock; mutex_ guards the states, waiting_, opening_ and stop_. Whichever
 * thread pops an entry from waiting_ opens it with the lock released, so frames may finish out of
 * order while takeFront() still returns them in order.
 */
#include "net/transport/open_ahead_queue.h"

#include <stdexcept>
#include <system_error>

namespace trellisnet {

OpenAheadQueue::OpenAheadQueue(size_t maxPayload) : maxPayload_(maxPayload), entries_(kDepth) {}

OpenAheadQueue::~OpenAheadQueue() { stopWorkers(); }

void OpenAheadQueue::stopWorkers() {
  clear();
  if (workers_.empty()) return;
  {
    // Set under the lock so that a worker about to wait cannot miss it.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  workerFailed_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = false;
}

void OpenAheadQueue::push(uint8_t* frame, size_t size, const Key& key) {
  if (full()) throw std::logic_error("Open-ahead queue is full");
  // With head_ 14 and count_ 3 the new entry is 17 % 16 = 1. It can be filled without the lock, as
  // no worker sees it before it is in waiting_.
  std::unique_ptr<Entry>& slot = entries_[(head_ + count_) % kDepth];
  if (slot == nullptr) slot = std::make_unique<Entry>(maxPayload_);
  Entry& entry = *slot;
  entry.frame = frame;
  entry.size = size;
  entry.key = key;
  entry.ok = false;
  ++count_;
  const bool worker = startWorker();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entry.state = State::Waiting;
    waiting_.push_back(&entry);
  }
  if (worker) work_.notify_one();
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
  // Emptied first, so workers take nothing more; the wait then covers frames they are still
  // writing to.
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

bool OpenAheadQueue::startWorker() {
  if (workers_.size() == kWorkers) return true;
  // After a failed start, later pushes do not try again; one running worker is enough to return
  // true.
  if (workerFailed_) return !workers_.empty();
  try {
    while (workers_.size() < kWorkers) workers_.emplace_back([this] { runWorker(); });
  } catch (const std::system_error&) {
    workerFailed_ = true;  // those that started do the work
  }
  return !workers_.empty();
}

void OpenAheadQueue::runWorker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    Entry* entry = waiting_.front();
    waiting_.pop_front();
    entry->state = State::Opening;
    // Counted in the same locked step as the pop, so clear() finds the entry either waiting or
    // counted.
    ++opening_;
    lock.unlock();
    open(*entry);
    lock.lock();
    entry->state = State::Opened;
    --opening_;
    opened_.notify_all();
  }
}

}  // namespace trellisnet
