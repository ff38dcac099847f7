#include "net/platform/event_loop.h"

#include <ev.h>

#include <exception>
#include <stdexcept>

#include "foundation/log.h"

using trellis::foundation::logError;
using trellis::foundation::logMessage;

namespace trellisnet {

struct NetEventLoop::Watchers {
  ev_async wakeUp;
};

NetEventLoop::NetEventLoop() {
  loop_ = ev_loop_new(EVFLAG_AUTO);
  if (loop_ == nullptr) throw std::runtime_error("Could not create event loop");
  watchers_ = std::make_unique<Watchers>();
  ev_async_init(&watchers_->wakeUp, [](struct ev_loop*, ev_async* watcher, int) {
    static_cast<NetEventLoop*>(watcher->data)->processQueue();
  });
  watchers_->wakeUp.data = this;
  ev_async_start(loop_, &watchers_->wakeUp);
}

NetEventLoop::~NetEventLoop() {
  ev_async_stop(loop_, &watchers_->wakeUp);
  ev_loop_destroy(loop_);
  loop_ = nullptr;
}

void NetEventLoop::run() {
  logMessage("NetEventLoop started");
  // A wake-up sent before the thread started is still pending, so closures
  // posted earlier run in the first iteration.
  ev_run(loop_, 0);
}

void NetEventLoop::post(std::function<void()> closure) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(std::move(closure));
  }
  ev_async_send(loop_, &watchers_->wakeUp);
}

void NetEventLoop::stop() {
  post([this] { ev_break(loop_, EVBREAK_ALL); });
}

void NetEventLoop::processQueue() {
  // Several sends before the loop wakes collapse into one callback, so drain
  // until the queue is seen empty.
  for (;;) {
    std::function<void()> closure;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (queue_.empty()) return;
      closure = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      closure();
    } catch (const std::exception& e) {
      logError(std::string("Closure on the network thread failed: ") + e.what());
    } catch (...) {
      logError("Closure on the network thread failed: unknown exception");
    }
  }
}

}  // namespace trellisnet
