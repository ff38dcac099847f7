// When the control connection is brought back by a background sign-in: the
// back-off after refused relay information and what stops the timer.
#include "net/relay/relay_recovery.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.h"
#include "support/manual_timers.h"

namespace trellisnet {
namespace {

// Members are public because the second test's captureless lambdas reach them through a reference
// to this class. recovery_ comes last, as it is built from timers_ and its hooks read the other
// members.
class RelayRecoveryTest : public ::testing::Test {
 public:
  LogCapture log_;
  ManualTimerSource timers_{0.0};
  bool awaits_ = true;
  bool pending_ = false;
  std::vector<double> starts_;
  RelayRecovery recovery_{
      timers_, RelayRecovery::Hooks{[this] { return awaits_; }, [this] { return pending_; },
                                    [this] { starts_.push_back(timers_.now()); }}};
};

TEST_F(RelayRecoveryTest, RefusalsWaitTwiceAsLongEachTimeUpToAnHour) {
  double expected = 0;
  // Doubling 1920 would give 3840, so the wait stops at 3600 and stays there. The starts fall at
  // 60, 180, 420, 900, 1860, 3780, 7380 and 10980 seconds.
  for (const double backoff : {60.0, 120.0, 240.0, 480.0, 960.0, 1920.0, 3600.0, 3600.0}) {
    recovery_.onRelayInfo(false);
    expected += backoff;
    timers_.advance(backoff);
    ASSERT_FALSE(starts_.empty());
    // Exact times show that no start came early; the count after the loop shows that each refusal
    // led to one.
    EXPECT_EQ(starts_.back(), expected);
  }
  EXPECT_EQ(starts_.size(), 8u);
  // A usable answer starts the back-off afresh.
  recovery_.onRelayInfo(true);
  EXPECT_EQ(recovery_.nextBackoff(), 60.0);
}

TEST_F(RelayRecoveryTest, NothingStartsUnlessTheControlConnectionWaitsAndNoRequestIsPending) {
  struct Case {
    const char* name;
    void (*between)(RelayRecoveryTest&);
  };
  const Case cases[] = {
      {"a user request started", [](RelayRecoveryTest& t) { t.recovery_.onUserRequestStarted(); }},
      {"signed out", [](RelayRecoveryTest& t) { t.recovery_.stop(); }},
      {"a usable answer", [](RelayRecoveryTest& t) { t.recovery_.onRelayInfo(true); }},
      {"connected meanwhile", [](RelayRecoveryTest& t) { t.awaits_ = false; }},
      {"a request pending", [](RelayRecoveryTest& t) { t.pending_ = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    awaits_ = true;
    pending_ = false;
    // Clears what the previous case left behind, so each one begins unarmed.
    recovery_.stop();
    recovery_.onRelayInfo(false);
    recovery_.onUserRequestFailed();
    c.between(*this);
    // The longest back-off there is, so a timer still armed would fire within it. The last two
    // cases do not touch the recovery itself; only the answers of its hooks hold it back.
    timers_.advance(RelayRecovery::kMaxBackoffSeconds);
    EXPECT_TRUE(starts_.empty());
  }
  // Not wanted: nothing is even armed.
  awaits_ = false;
  recovery_.onRelayInfo(false);
  recovery_.onUserRequestFailed();
  EXPECT_FALSE(recovery_.isArmed());
  // A failed user request tries at once.
  awaits_ = true;
  pending_ = false;
  recovery_.onUserRequestFailed();
  // Moving the clock by nothing is enough, because the attempt is due immediately.
  timers_.advance(0);
  EXPECT_EQ(starts_.size(), 1u);
}

}  // namespace
}  // namespace trellisnet
