/*
 * Turns sign-in outcomes into a delayed background sign-in. Arming replaces whatever delay is
 * still running. The hooks are asked when arming and again on firing, since the state may change
 * in between.
 */
#include "net/relay/relay_recovery.h"

#include <algorithm>
#include <utility>

#include "foundation/log.h"
#include "foundation/strings.h"

using trellis::foundation::formatString;
using trellis::foundation::logMessage;

namespace trellisnet {

RelayRecovery::RelayRecovery(TimerSource& timers, Hooks hooks)
    : hooks_(std::move(hooks)), timer_(timers.createTimer([this] { fire(); })) {}

// The back-off stays as it is; only usable information or sign-out resets it.
void RelayRecovery::onUserRequestStarted() { timer_->stop(); }

void RelayRecovery::onUserRequestFailed() {
  // Through the timer, not at once: the failing request is still closing.
  if (hooks_.controlAwaitsRelayInfo()) timer_->arm(0.0);
}

void RelayRecovery::onRelayInfo(bool usable) {
  if (usable) {
    backoff_ = kFirstBackoffSeconds;
    timer_->stop();
    return;
  }
  if (!hooks_.controlAwaitsRelayInfo()) return;
  logMessage(formatString("Asking for relay server information again in %0.0f seconds", backoff_));
  timer_->arm(backoff_);
  // Doubled after use: refusals wait 60, 120 and so on to 1920 seconds, then 3600 rather than
  // 3840.
  backoff_ = std::min(backoff_ * 2, kMaxBackoffSeconds);
}

void RelayRecovery::stop() {
  timer_->stop();
  backoff_ = kFirstBackoffSeconds;
}

void RelayRecovery::fire() {
  // Returning here leaves the timer stopped until another outcome arms it.
  if (!hooks_.controlAwaitsRelayInfo() || hooks_.authRequestPending()) return;
  logMessage("Background sign-in for relay server information");
  hooks_.startBackgroundSignin();
}

}  // namespace trellisnet
