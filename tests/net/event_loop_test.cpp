/*
 * Checks what users of NetEventLoop build on: closures run one at a time on the loop's thread in
 * the order posted, an exception from one does not end the thread, and destroying the loop drops
 * what is queued. The last test does the same for timers, which it creates, arms and destroys on
 * the loop thread.
 */
#include "net/platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/platform/timer.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"

namespace trellisnet {
namespace {

TEST(NetEventLoop, ClosuresPostedBeforeTheThreadStartsRunFirstAndInOrder) {
  LogCapture log;
  NetEventLoop loop;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) loop.post([&order, i] { order.push_back(i); });
  // A closure that posts another: the second runs in the same drain, after
  // the first returns and before anything posted later.
  loop.post([&] {
    loop.post([&order] { order.push_back(4); });
    order.push_back(3);
  });
  // stop() comes before run(), yet the five closures are expected to run: the loop drains its
  // queue before it ends.
  loop.stop();
  std::thread thread([&] { loop.run(); });
  thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(log.count(TRELLIS_LOG_VERBOSE, "NetEventLoop started"), 1u);
}

TEST(NetEventLoop, BurstsFromSeveralThreadsRunOnceEachInPostingOrder) {
  LoopThread loop;
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> concurrent{0}, maxConcurrent{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop.loop().post([&, t, i] {
          const int now = ++concurrent;
          // A plain compare and store is enough while closures run one at a time; an overlap would
          // raise concurrent to 2. The vectors in seen have no lock for the same reason.
          if (now > maxConcurrent) maxConcurrent = now;
          seen[t].push_back(i);
          --concurrent;
        });
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  // Posted after every poster has been joined, so its return means that the 16000 closures before
  // it have run.
  loop.call([] { return 0; });
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
  EXPECT_EQ(maxConcurrent, 1);
}

TEST(NetEventLoop, AThrowingClosureIsLoggedAndTheThreadGoesOn) {
  LogCapture log;
  LoopThread loop;
  loop.loop().post([] { throw std::runtime_error("boom"); });
  loop.loop().post(std::function<void()>());  // empty: bad_function_call
  loop.loop().post([] { throw 42; });
  // Shows that the thread survived three failures, and waits for them before the log is counted.
  EXPECT_EQ(loop.call([] { return 7; }), 7);
  EXPECT_EQ(log.errors("Closure on the network thread failed: boom"), 1u);
  EXPECT_EQ(log.errors("bad_function_call"), 1u);
  EXPECT_EQ(log.errors("unknown exception"), 1u);
}

TEST(NetEventLoop, DestroyingTheLoopRunsNoQueuedClosure) {
  auto ran = std::make_shared<int>(0);
  std::weak_ptr<int> alive = ran;
  {
    NetEventLoop loop;
    for (int i = 0; i < 3; ++i) loop.post([ran] { ++*ran; });
    // Leaves the queued closures as the only owners, so alive expires exactly when they are
    // destroyed.
    ran.reset();
  }
  // The closures were destroyed (the last owner went with them) unrun.
  EXPECT_TRUE(alive.expired());
}

TEST(LibevTimerSource, TimersFireOnTheLoopAndStopCleanly) {
  LoopThread loop;
  std::promise<void> fired;
  std::unique_ptr<LibevTimerSource> source;
  std::unique_ptr<Timer> timer, stopped;
  loop.call([&] {
    source = std::make_unique<LibevTimerSource>(loop.loop());
    timer = source->createTimer([&] { fired.set_value(); });
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(timer->remaining(), 0.0);
    stopped = source->createTimer([] { ADD_FAILURE() << "a stopped timer fired"; });
    stopped->arm(0.0);
    stopped->stop();
    timer->arm(0.0);
    EXPECT_TRUE(timer->isActive());
    return 0;
  });
  // Waits on the test thread, because the loop thread must stay free to fire the timer.
  fired.get_future().get();
  loop.call([&] {
    EXPECT_FALSE(timer->isActive());
    // The timers go before the source that made them, and both on the loop thread while the loop
    // still exists.
    timer.reset();
    stopped.reset();
    source.reset();
    return 0;
  });
}

}  // namespace
}  // namespace trellisnet
