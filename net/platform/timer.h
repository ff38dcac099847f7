// The timer seam of the network layer: one-shot timers and the clock they
// are measured on.
//
// Connections arm, stop and query their timers only through these classes, so
// that tests can drive time-outs and ping schedules with a manual clock
// instead of waiting. Times are seconds on a monotonic clock; timers and their
// callbacks belong to the network thread.
#pragma once

#include <functional>
#include <memory>

namespace trellisnet {

class NetEventLoop;

class Timer {
 public:
  virtual ~Timer() = default;
  // Fires once, `seconds` from now (at once for a value of 0 or less);
  // re-arming a running timer restarts it.
  virtual void arm(double seconds) = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
  // Seconds until an active timer fires; 0 for a stopped one.
  virtual double remaining() const = 0;
};

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // Current time in seconds, monotonic.
  virtual double now() const = 0;
  // A stopped timer that runs `callback` each time it fires. A timer must not
  // outlive its source.
  virtual std::unique_ptr<Timer> createTimer(std::function<void()> callback) = 0;
};

// Timers on the event loop's libev loop; the clock is nowNanoseconds (the
// monotonic clock of the foundation). The loop must outlive the source.
class LibevTimerSource : public TimerSource {
 public:
  explicit LibevTimerSource(NetEventLoop& loop) : loop_(loop) {}
  double now() const override;
  std::unique_ptr<Timer> createTimer(std::function<void()> callback) override;

 private:
  NetEventLoop& loop_;
};

}  // namespace trellisnet
