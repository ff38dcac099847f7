// Test helper: a NetEventLoop running on its own thread for the helper's
// life, with calls that run code on that thread and wait for it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "net/platform/event_loop.h"

class LoopThread {
 public:
  LoopThread() : thread_([this] { loop_.run(); }) {}
  ~LoopThread() {
    loop_.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  trellisnet::NetEventLoop& loop() { return loop_; }

  // Runs `function` on the network thread and returns its result; an
  // exception it throws is rethrown here.
  template <typename F>
  auto call(F function) -> decltype(function()) {
    std::packaged_task<decltype(function())()> task(std::move(function));
    auto result = task.get_future();
    loop_.post([&task] { task(); });
    return result.get();
  }

  // Evaluates the predicate on the network thread until it holds. The limit
  // is only a fail-safe against a hang; no test relies on it passing.
  bool waitUntil(const std::function<bool()>& predicate, double failsafeSeconds = 20.0) {
    const auto limit =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(failsafeSeconds);
    while (!call([&] { return predicate(); })) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  trellisnet::NetEventLoop loop_;
  std::thread thread_;
};
