#include "net/write_behind.h"

#include <cstring>
#include <system_error>

namespace trellisnet {

WriteBehind::~WriteBehind() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queued_.clear();
  }
  work_.notify_one();
  // A write in progress ends before the chunks go.
  if (worker_.joinable()) worker_.join();
}

void WriteBehind::start(FileHandle& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = &file;
  written_ = 0;
  failedAt_.reset();
}

bool WriteBehind::append(const uint8_t* data, size_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (failedAt_) return false;
  while (size > 0) {
    if (filling_ == nullptr) {
      if (!spare_.empty()) {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
      } else {
        lock.unlock();
        auto chunk = std::make_unique<Chunk>();
        lock.lock();
        filling_ = std::move(chunk);
      }
      filling_->size = 0;
    }
    const size_t taken = std::min(size, kChunkBytes - filling_->size);
    std::memcpy(filling_->bytes.data() + filling_->size, data, taken);
    filling_->size += taken;
    data += taken;
    size -= taken;
    if (filling_->size == kChunkBytes) handOver(lock);
    if (failedAt_) return false;
  }
  return true;
}

void WriteBehind::handOver(std::unique_lock<std::mutex>& lock) {
  std::unique_ptr<Chunk> chunk = std::move(filling_);
  if (chunk == nullptr || chunk->size == 0) {
    if (chunk != nullptr) spare_.push_back(std::move(chunk));
    return;
  }
  if (noWorker_ || (!worker_.joinable() && !startWorker())) {
    const std::optional<size_t> partial = write(*chunk);
    if (partial) {
      failedAt_ = written_ + static_cast<int64_t>(*partial);
    } else {
      written_ += static_cast<int64_t>(chunk->size);
    }
    spare_.push_back(std::move(chunk));
    return;
  }
  done_.wait(lock, [this] { return queued_.size() < kDepth || failedAt_; });
  if (failedAt_) {
    spare_.push_back(std::move(chunk));
    return;
  }
  queued_.push_back(std::move(chunk));
  work_.notify_one();
}

std::optional<int64_t> WriteBehind::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!failedAt_) handOver(lock);
  done_.wait(lock, [this] { return (queued_.empty() && !writing_) || failedAt_; });
  // After a failure the worker drops what waits; a write in progress ends.
  done_.wait(lock, [this] { return !writing_; });
  const std::optional<int64_t> failedAt = failedAt_;
  end(lock);
  return failedAt;
}

void WriteBehind::cancel() {
  std::unique_lock<std::mutex> lock(mutex_);
  end(lock);
}

void WriteBehind::end(std::unique_lock<std::mutex>& lock) {
  for (auto& chunk : queued_) spare_.push_back(std::move(chunk));
  queued_.clear();
  done_.wait(lock, [this] { return !writing_; });
  // An idle link holds no chunks.
  filling_.reset();
  spare_.clear();
  file_ = nullptr;
  written_ = 0;
  failedAt_.reset();
}

std::optional<size_t> WriteBehind::write(const Chunk& chunk) {
  size_t done = 0;
  while (done < chunk.size) {
    const int32_t n =
        file_->write(chunk.bytes.data() + done, static_cast<uint32_t>(chunk.size - done));
    if (n < 0) return done;
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

bool WriteBehind::startWorker() {
  try {
    worker_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    noWorker_ = true;  // written on the network thread from now on
    return false;
  }
}

void WriteBehind::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !queued_.empty(); });
    if (stop_) return;
    std::unique_ptr<Chunk> chunk = std::move(queued_.front());
    queued_.pop_front();
    writing_ = true;
    lock.unlock();
    const std::optional<size_t> partial = write(*chunk);
    lock.lock();
    writing_ = false;
    if (partial) {
      failedAt_ = written_ + static_cast<int64_t>(*partial);
      for (auto& dropped : queued_) spare_.push_back(std::move(dropped));
      queued_.clear();
    } else {
      written_ += static_cast<int64_t>(chunk->size);
    }
    spare_.push_back(std::move(chunk));
    done_.notify_all();
  }
}

}  // namespace trellisnet
