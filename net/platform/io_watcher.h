// IoWatcher: an owned libev io watcher that calls a function on readiness.
//
// Start, stop and the callback all happen on the thread that runs the loop
// (the network thread). The destructor stops an active watcher, so a watcher
// never outlives its owner on the loop.
#pragma once

#include <functional>
#include <memory>

struct ev_loop;

namespace trellisnet {

class IoWatcher {
 public:
  static constexpr int kRead = 0x01;   // EV_READ
  static constexpr int kWrite = 0x02;  // EV_WRITE

  // The callback receives the events that occurred (kRead, kWrite bits).
  explicit IoWatcher(std::function<void(int events)> callback);
  ~IoWatcher();
  IoWatcher(const IoWatcher&) = delete;
  IoWatcher& operator=(const IoWatcher&) = delete;

  // Watches the descriptor for the events on the loop; restarts an active
  // watcher with the new settings.
  void start(struct ev_loop* loop, int fd, int events);
  void stop();
  bool isActive() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trellisnet
