/*
 * Runs one-shot timers on a libev loop and reads the clock in seconds. A created timer hands libev
 * a watcher embedded in itself, and the loop calls back through that watcher's data pointer.
 * Arming restarts the delay, and destruction takes the watcher off the loop.
 */
#include "net/platform/timer.h"

#include <ev.h>

#include <exception>
#include <string>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "net/platform/event_loop.h"

using trellis::foundation::logError;
using trellis::foundation::nowNanoseconds;

namespace trellisnet {
namespace {

class LibevTimer : public Timer {
 public:
  LibevTimer(struct ev_loop* loop, std::function<void()> callback)
      : loop_(loop), callback_(std::move(callback)) {
    ev_init(&watcher_, [](struct ev_loop*, ev_timer* watcher, int) {
      // Nothing may unwind through libev's C frames.
      try {
        static_cast<LibevTimer*>(watcher->data)->callback_();
      } catch (const std::exception& e) {
        logError(std::string("Timer callback failed: ") + e.what());
      } catch (...) {
        logError("Timer callback failed: unknown exception");
      }
    });
    // The loop keeps the watcher's address and this pointer, so an armed timer must stay at one
    // place in memory.
    watcher_.data = this;
  }
  ~LibevTimer() override { stop(); }

  void arm(double seconds) override {
    // libev forbids setting the times of an active watcher.
    ev_timer_stop(loop_, &watcher_);
    // libev counts from the loop's cached time; refresh it so the timer does
    // not fire early after a long callback.
    ev_now_update(loop_);
    // The zero repeat makes it one-shot: libev deactivates the watcher before the callback, which
    // may therefore arm again.
    ev_timer_set(&watcher_, seconds > 0 ? seconds : 0.0, 0.0);
    ev_timer_start(loop_, &watcher_);
  }
  void stop() override { ev_timer_stop(loop_, &watcher_); }
  bool isActive() const override { return ev_is_active(&watcher_); }
  double remaining() const override {
    if (!ev_is_active(&watcher_)) return 0.0;
    return ev_timer_remaining(loop_, const_cast<ev_timer*>(&watcher_));
  }

 private:
  struct ev_loop* loop_;
  std::function<void()> callback_;
  ev_timer watcher_;
};

}  // namespace

// 2,500,000,000 ns gives 2.5.
double LibevTimerSource::now() const { return static_cast<double>(nowNanoseconds()) * 1e-9; }

std::unique_ptr<Timer> LibevTimerSource::createTimer(std::function<void()> callback) {
  return std::make_unique<LibevTimer>(loop_.loop(), std::move(callback));
}

}  // namespace trellisnet
