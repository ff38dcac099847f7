// SyncPump: a host's sync thread. The incoming-available callback runs on
// the library's network thread while the sync engine holds its queue lock,
// so it only counts the record (recordQueued) and wakes this thread, which
// calls trellis_continueSync while records are outstanding (each call
// handles up to kRecordsPerCall) and hands each call's results to the
// host's handler. Header-only, so that any program linking the library can
// use it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "api/trellis.h"

namespace trellishost {

class SyncPump {
 public:
  static constexpr int64_t kRecordsPerCall = 100;

  // `library` is the lock the host holds around every library call; it is
  // held for trellis_continueSync only. `handle` runs on the pump's thread
  // right after each call, without that lock; the results are released
  // when it returns.
  SyncPump(std::mutex& library, std::function<void(const StringArray&)> handle)
      : library_(library), handle_(std::move(handle)) {}
  SyncPump(const SyncPump&) = delete;
  SyncPump& operator=(const SyncPump&) = delete;
  // Stops the pump if it runs (see stop).
  ~SyncPump() { stop(); }

  void recordQueued() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++outstanding_;
    wake_.notify_one();
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Lets a call in progress finish, then ends the thread; nothing when it
  // is not running.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || outstanding_ > 0; });
      if (stopping_) return;
      // A record is queued before it is counted, so every counted one is
      // handled by this call or an earlier one; a call too many finds the
      // queue empty.
      outstanding_ -= std::min(outstanding_, kRecordsPerCall);
      lock.unlock();
      StringArray results;
      {
        std::lock_guard<std::mutex> library(library_);
        results = trellis_continueSync();
      }
      handle_(results);
      releaseStringArray(results.count, results.items);
      lock.lock();
    }
  }

  std::mutex& library_;
  const std::function<void(const StringArray&)> handle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int64_t outstanding_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace trellishost
