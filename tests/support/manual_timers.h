// Test helper: a TimerSource whose clock only moves when the test says so.
// advance() fires every timer that falls due, in deadline order, with the
// clock set to each deadline. Use it on the thread that owns the timers.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "net/platform/timer.h"

class ManualTimerSource : public trellisnet::TimerSource {
 public:
  explicit ManualTimerSource(double start = 1000.0) : now_(start) {}
  ~ManualTimerSource() override {
    for (ManualTimer* timer : timers_) timer->source_ = nullptr;
  }

  double now() const override { return now_; }

  std::unique_ptr<trellisnet::Timer> createTimer(std::function<void()> callback) override {
    auto timer = std::make_unique<ManualTimer>(this, std::move(callback));
    timers_.push_back(timer.get());
    return timer;
  }

  void advance(double seconds) {
    const double target = now_ + seconds;
    for (;;) {
      ManualTimer* next = nullptr;
      for (ManualTimer* timer : timers_) {
        if (timer->active_ && timer->deadline_ <= target &&
            (next == nullptr || timer->deadline_ < next->deadline_)) {
          next = timer;
        }
      }
      if (next == nullptr) break;
      now_ = std::max(now_, next->deadline_);
      next->active_ = false;
      next->callback_();
    }
    now_ = target;
  }

  // Seconds until the earliest active timer fires; -1 when none runs.
  double nextDeadlineIn() const {
    double best = -1;
    for (const ManualTimer* timer : timers_) {
      if (timer->active_ && (best < 0 || timer->deadline_ - now_ < best)) {
        best = timer->deadline_ - now_;
      }
    }
    return best;
  }

  // Advances the clock to the earliest active timer and fires it (and any
  // due at the same time); false when no timer runs.
  bool fireNext() {
    const double in = nextDeadlineIn();
    if (in < 0) return false;
    advance(in);
    return true;
  }

 private:
  class ManualTimer : public trellisnet::Timer {
   public:
    ManualTimer(ManualTimerSource* source, std::function<void()> callback)
        : source_(source), callback_(std::move(callback)) {}
    ~ManualTimer() override {
      if (source_ != nullptr) std::erase(source_->timers_, this);
    }
    void arm(double seconds) override {
      active_ = true;
      deadline_ = source_->now_ + std::max(seconds, 0.0);
    }
    void stop() override { active_ = false; }
    bool isActive() const override { return active_; }
    double remaining() const override { return active_ ? deadline_ - source_->now_ : 0.0; }

    ManualTimerSource* source_;
    std::function<void()> callback_;
    bool active_ = false;
    double deadline_ = 0;
  };

  double now_;
  std::vector<ManualTimer*> timers_;
};
