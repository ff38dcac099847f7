// NetEventLoop: the network thread's libev loop and its queue of closures.
//
// Every socket watcher, timer and piece of protocol state of the network
// layer lives on one thread, the network thread, which runs run(). Other
// threads hand work to it with post(). Closures run one at a time, in the
// order they were posted, never concurrently with each other or with a
// watcher callback. A closure that throws is caught and logged; it never ends
// the thread.
//
// The loop is made with ev_loop_new, never libev's default loop, so the host's
// SIGCHLD handling is left alone. Construct the object and its watchers on any
// thread before the network thread starts; after that only post(), stop() and
// the destructor (once run() has returned) may be called from other threads.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

struct ev_loop;

namespace trellisnet {

class NetEventLoop {
 public:
  // Throws std::runtime_error "Could not create event loop" when libev
  // cannot make a loop.
  NetEventLoop();
  // run() must have returned, or never have been called. Queued closures are
  // destroyed without running.
  ~NetEventLoop();
  NetEventLoop(const NetEventLoop&) = delete;
  NetEventLoop& operator=(const NetEventLoop&) = delete;

  // The body of the network thread: logs "NetEventLoop started" and runs the
  // loop until stop(). Closures posted before it started run first.
  void run();

  // Any thread, including the network thread; never waits for the closure.
  void post(std::function<void()> closure);

  // Any thread: run() returns once the closures posted before this call have
  // run. The network service never stops its loop; tests and tools do.
  void stop();

  // The libev loop every watcher and timer of the network layer is started on.
  struct ev_loop* loop() const {
    return loop_;
  }

 private:
  struct Watchers;

  void processQueue();

  std::mutex queueMutex_;  // guards queue_ only; never held while a closure runs
  struct ev_loop* loop_ = nullptr;
  std::unique_ptr<Watchers> watchers_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace trellisnet
