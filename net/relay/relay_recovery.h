// RelayRecovery: brings the control connection back where the outcome of a
// sign-in left it down for good.
//
// Two outcomes do that. A user's sign-in or sign-up that fails after it
// displaced the background sign-in the control connection relies on for
// fresh relay information (one that was retrying, or one the control
// connection deferred because the user's request would bring that
// information): nothing else would sign in again. And relay information
// that the control connection refuses as unusable: the next sign-in would
// bring new information, but none comes by itself. In both cases, while the
// control connection is wanted and has no connection open or under way, a
// background sign-in is started again: at once after a failed user request,
// after a back-off (kFirstBackoffSeconds, doubling up to kMaxBackoffSeconds)
// after refused information. One timer serves both; it stops when a user
// request starts and at sign-out, and usable information from any sign-in
// brings the back-off back to its first value.
//
// Threads: the network thread only. The timer source must outlive it.
#pragma once

#include <functional>
#include <memory>

#include "net/platform/timer.h"

namespace trellisnet {

class RelayRecovery {
 public:
  static constexpr double kFirstBackoffSeconds = 60.0;
  static constexpr double kMaxBackoffSeconds = 3600.0;

  struct Hooks {
    // The control connection is wanted and has no connection open or under
    // way: it waits for relay information.
    std::function<bool()> controlAwaitsRelayInfo;
    // The authentication connection has a request (user or background).
    std::function<bool()> authRequestPending;
    std::function<void()> startBackgroundSignin;
  };

  RelayRecovery(TimerSource& timers, Hooks hooks);
  RelayRecovery(const RelayRecovery&) = delete;
  RelayRecovery& operator=(const RelayRecovery&) = delete;

  // A user's sign-in or sign-up started: it brings relay information.
  void onUserRequestStarted();
  // A user's sign-in or sign-up ended without success.
  void onUserRequestFailed();
  // A sign-in's answer carried relay information, usable or not.
  void onRelayInfo(bool usable);
  // Sign-out: nothing is tried any more, and the back-off starts afresh.
  void stop();

  bool isArmed() const { return timer_->isActive(); }
  // The delay the next refusal waits.
  double nextBackoff() const { return backoff_; }

 private:
  void fire();

  Hooks hooks_;
  std::unique_ptr<Timer> timer_;
  double backoff_ = kFirstBackoffSeconds;
};

}  // namespace trellisnet
