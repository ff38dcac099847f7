/*
 * Drives DnsResolutionCache with a scripted look-up, a clock moved by hand and a real loop thread,
 * and checks what the cache delivers, keeps and drops. A test scripts an answer, calls resolve on
 * the loop thread, and waits until the request closure has appended a Delivery there. Deliveries
 * are read through the loop as well, so they need no lock. Holding the fake look-up pins the
 * resolver in the middle of its work, which makes the orderings repeatable. The last two tests go
 * to the system resolver, with the name localhost alone.
 */
#include "net/platform/dns_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/platform_override.h"

namespace trellisnet {
namespace {

// No name but "localhost" may go to the system resolver in tests; every
// other case runs through this injected look-up.
class FakeLookup {
 public:
  // The call is counted before the wait, so calls() already includes a look-up that is still held.
  // The answer is read after the wait, so one scripted while the look-up is blocked still counts.
  DnsResolutionState operator()(const std::string& host, std::vector<InternetAddress>& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_[host];
    ++running_;
    // Wakes waitUntilRunning(); it must come before the wait below, which may last until
    // release().
    changed_.notify_all();
    // The wait gives up mutex_, so the test can still call answer(), calls() and release() while a
    // look-up is blocked. When nothing is held it passes straight through.
    changed_.wait(lock, [&] { return !held_; });
    --running_;
    const auto found = answers_.find(host);
    // A host with no scripted answer is not found and out stays as it was; first.test below relies
    // on this.
    if (found == answers_.end()) return DnsResolutionState::HostNotFound;
    // The addresses are handed over even with a failure state, so a test can check that the cache
    // drops them.
    out = found->second.addresses;
    return found->second.state;
  }

  // A second answer for the same host replaces the first, which is how a test changes what the
  // next look-up finds.
  void answer(const std::string& host, DnsResolutionState state,
              std::vector<InternetAddress> addresses) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[host] = {state, std::move(addresses)};
  }
  int calls(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A host never looked up gets an entry of 0 here, so the result is 0 and not an error.
    return calls_[host];
  }
  // While held, a look-up blocks once it has started.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  // Needs hold() first. Without it operator() raises and lowers running_ under one lock, and this
  // wait would not see it above zero.
  void waitUntilRunning() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return running_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    // Held look-ups and waitUntilRunning() share changed_, so one notification could go to the
    // wrong waiter.
    changed_.notify_all();
  }

 private:
  struct Answer {
    DnsResolutionState state;
    std::vector<InternetAddress> addresses;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> calls_;
  int running_ = 0;
  bool held_ = false;
};

// The arguments of one call to a request, kept by value so that they can be checked after the call
// has returned.
struct Delivery {
  std::string host;
  std::vector<InternetAddress> addresses;
  DnsResolutionState state;
};

// Starts at 2^40 ns, about 1100 seconds. It is shared by the whole process and not set back
// between tests, so only differences count. Atomic because the test thread moves it while other
// threads may read it.
std::atomic<int64_t> fakeNanos{int64_t{1} << 40};
int64_t fakeClock() { return fakeNanos.load(); }

class DnsCacheTest : public ::testing::Test {
 protected:
  DnsCacheTest()
      : cache_(loop_.loop(), [this](const std::string& host, std::vector<InternetAddress>& out) {
          return lookup_(host, out);
        }) {
    // The cache is given the address of this one object, and forget() names a request by its
    // address too, so it must stay in place while requests are pending.
    request_ = [this](std::string host, std::vector<InternetAddress> addresses,
                      DnsResolutionState state) {
      deliveries_.push_back({std::move(host), std::move(addresses), state});
    };
    cache_.start();
  }

  // True means that out was filled from the cache; false means that the answer comes later through
  // the request, if one was given. The call blocks, so out may be a local of the test.
  bool resolve(const std::string& host, std::vector<InternetAddress>& out,
               const DnsResolutionCache::Request* request) {
    return loop_.call([&] { return cache_.resolve(host, out, request); });
  }
  size_t deliveryCount() {
    return loop_.call([&] { return deliveries_.size(); });
  }
  // n counts from the start of the test, not from the last wait: a test waits for 1, then for 2.
  void waitForDeliveries(size_t n) {
    ASSERT_TRUE(loop_.waitUntil([&] { return deliveries_.size() >= n; }));
  }

  // Declared first so that they outlive the cache's thread.
  ClockOverride clock_{nullptr, fakeClock};
  FakeLookup lookup_;
  LoopThread loop_;
  DnsResolutionCache cache_;
  DnsResolutionCache::Request request_;
  std::vector<Delivery> deliveries_;  // network thread only
};

const InternetAddress kA(0x0A000001u), kB(0x0A000002u);

TEST_F(DnsCacheTest, RepeatedAddressesAreDeliveredAndCachedOnceInTheirOrder) {
  // What glibc answers for "localhost" with both loopback lines in /etc/hosts.
  const InternetAddress loopback = InternetAddress::loopback();
  // Five addresses with two repeats: the first of each is kept, giving loopback, kA, kB.
  lookup_.answer("twice.test", DnsResolutionState::Resolved, {loopback, kA, loopback, kA, kB});
  std::vector<InternetAddress> out;
  EXPECT_FALSE(resolve("twice.test", out, &request_));
  waitForDeliveries(1);
  const std::vector<InternetAddress> once{loopback, kA, kB};
  EXPECT_EQ(loop_.call([&] { return deliveries_[0].addresses; }), once);
  EXPECT_TRUE(resolve("twice.test", out, &request_));
  EXPECT_EQ(out, once);
}

TEST_F(DnsCacheTest, AnAnswerIsDeliveredThenServedFromTheCacheFor300Seconds) {
  lookup_.answer("server.test", DnsResolutionState::Resolved, {kA, kB});
  std::vector<InternetAddress> out;
  EXPECT_FALSE(resolve("server.test", out, &request_));
  waitForDeliveries(1);
  const Delivery d = loop_.call([&] { return deliveries_[0]; });
  EXPECT_EQ(d.host, "server.test");
  EXPECT_EQ(d.addresses, (std::vector<InternetAddress>{kA, kB}));
  EXPECT_EQ(d.state, DnsResolutionState::Resolved);

  // At 299 seconds the entry is still served without a second look-up. The 2 seconds added further
  // down make it 301, past the 300.
  fakeNanos += int64_t{299} * 1000000000;
  EXPECT_TRUE(resolve("server.test", out, &request_));
  EXPECT_EQ(out, (std::vector<InternetAddress>{kA, kB}));
  EXPECT_EQ(lookup_.calls("server.test"), 1);

  // Stale: getCached leaves the entry alone, resolve erases it and asks again.
  fakeNanos += int64_t{2} * 1000000000;
  EXPECT_FALSE(loop_.call([&] { return cache_.getCached("server.test", out); }));
  // The answer is changed so that a result of kB alone proves a new look-up.
  lookup_.answer("server.test", DnsResolutionState::Resolved, {kB});
  EXPECT_FALSE(resolve("server.test", out, &request_));
  waitForDeliveries(2);
  EXPECT_EQ(lookup_.calls("server.test"), 2);
  EXPECT_TRUE(loop_.call([&] { return cache_.getCached("server.test", out); }));
  EXPECT_EQ(out, std::vector<InternetAddress>{kB});
}

TEST_F(DnsCacheTest, FailuresAreDeliveredEmptyAndNeverCached) {
  lookup_.answer("missing.test", DnsResolutionState::HostNotFound, {});
  // A failure that carries an address: kA must reach neither the request nor the cache.
  lookup_.answer("broken.test", DnsResolutionState::ResolutionFailed, {kA});
  std::vector<InternetAddress> out;
  EXPECT_FALSE(resolve("missing.test", out, &request_));
  EXPECT_FALSE(resolve("broken.test", out, &request_));
  waitForDeliveries(2);
  loop_.call([&] {
    for (const Delivery& d : deliveries_) {
      EXPECT_TRUE(d.addresses.empty()) << d.host;
      EXPECT_EQ(d.state, d.host == "missing.test" ? DnsResolutionState::HostNotFound
                                                  : DnsResolutionState::ResolutionFailed);
    }
    return 0;
  });
  // Asking again must lead to a second look-up, which shows that the failure left no entry behind.
  EXPECT_FALSE(resolve("missing.test", out, &request_));
  waitForDeliveries(3);
  EXPECT_EQ(lookup_.calls("missing.test"), 2);
}

TEST_F(DnsCacheTest, RequestsQueuedTogetherAreEachCalledAndForgottenOnesNever) {
  lookup_.answer("server.test", DnsResolutionState::Resolved, {kA});
  DnsResolutionCache::Request forgotten = [](std::string, std::vector<InternetAddress>,
                                             DnsResolutionState) {
    ADD_FAILURE() << "a forgotten request was called";
  };
  lookup_.hold();
  std::vector<InternetAddress> out;
  // Occupies the resolver thread with another host, so that the requests for server.test pile up
  // behind it.
  EXPECT_FALSE(resolve("first.test", out, nullptr));
  lookup_.waitUntilRunning();
  // Queued while the thread is busy: one look-up, three calls back.
  EXPECT_FALSE(resolve("server.test", out, &request_));
  EXPECT_FALSE(resolve("server.test", out, &request_));
  EXPECT_FALSE(resolve("server.test", out, &forgotten));
  EXPECT_FALSE(resolve("server.test", out, nullptr));
  // Must happen before release(), while the request is still queued; afterwards its call could
  // already be on the way.
  loop_.call([&] {
    cache_.forget(&forgotten);
    return 0;
  });
  lookup_.release();
  waitForDeliveries(2);
  EXPECT_EQ(lookup_.calls("server.test"), 1);
  // The host queued without a request was looked up, and nobody was told.
  EXPECT_EQ(lookup_.calls("first.test"), 1);
  EXPECT_EQ(loop_.call([&] { return deliveries_[0].host + deliveries_[1].host; }),
            "server.testserver.test");
}

TEST_F(DnsCacheTest, ClearDropsAnswersButALookUpUnderWayStillDelivers) {
  lookup_.answer("server.test", DnsResolutionState::Resolved, {kA});
  lookup_.answer("other.test", DnsResolutionState::Resolved, {kB});
  std::vector<InternetAddress> out;
  EXPECT_FALSE(resolve("other.test", out, &request_));
  waitForDeliveries(1);
  // Held only after other.test has been delivered, so one answer is in the cache and one is under
  // way when clear() runs.
  lookup_.hold();
  EXPECT_FALSE(resolve("server.test", out, &request_));
  lookup_.waitUntilRunning();
  loop_.call([&] {
    cache_.clear();
    return 0;
  });
  EXPECT_FALSE(loop_.call([&] { return cache_.getCached("other.test", out); }));
  lookup_.release();
  waitForDeliveries(2);
  // clear() drops what is stored at that moment; an answer that arrives later is stored as usual.
  EXPECT_TRUE(loop_.call([&] { return cache_.getCached("server.test", out); }));
  EXPECT_EQ(out, std::vector<InternetAddress>{kA});
}

// A requester may go away once the cache has ended: an answer the resolver
// thread posted before that must not reach it.
TEST(DnsResolution, AnAnswerQueuedWhenTheCacheEndsReachesNoRequest) {
  FakeLookup lookup;
  lookup.answer("server.test", DnsResolutionState::Resolved, {kA});
  LoopThread loop;
  // Held by pointer so that the cache can be destroyed in the middle of the closure below, while
  // the loop lives on.
  auto cache = std::make_unique<DnsResolutionCache>(
      loop.loop(), [&](const std::string& host, std::vector<InternetAddress>& out) {
        return lookup(host, out);
      });
  cache->start();
  int calls = 0;  // network thread only
  DnsResolutionCache::Request request = [&](std::string, std::vector<InternetAddress>,
                                            DnsResolutionState) { ++calls; };
  loop.call([&] {
    std::vector<InternetAddress> out;
    EXPECT_FALSE(cache->resolve("server.test", out, &request));
    // Held here, the network thread cannot run the delivery: it is queued
    // once the answer is cached and the resolver thread has been joined.
    while (!cache->getCached("server.test", out)) std::this_thread::yield();
    cache.reset();
    return 0;
  });
  // This closure runs after the delivery queued before it, so a call to the request would have
  // been counted by now.
  EXPECT_EQ(loop.call([&] { return calls; }), 0);
  EXPECT_EQ(lookup.calls("server.test"), 1);
}

// The only name tests may hand to the system resolver.
TEST(DnsResolution, LocalhostResolvesThroughTheSystemOnceEach) {
  LogCapture log;
  std::vector<InternetAddress> addresses;
  EXPECT_EQ(DnsResolutionCache::resolveBlocking("localhost", addresses),
            DnsResolutionState::Resolved);
  ASSERT_FALSE(addresses.empty());
  int loopback = 0;
  // Each match adds 1, so the sum counts how often loopback appears; a repeated address would make
  // it 2.
  for (InternetAddress a : addresses) loopback += a == InternetAddress::loopback();
  EXPECT_EQ(loopback, 1);
  EXPECT_EQ(log.count(TRELLIS_LOG_VERBOSE, "Address resolution of localhost took "), 1u);
  EXPECT_EQ(log.errors(), 0u);
}

TEST(DnsResolution, LocalhostThroughTheCacheWithTheSystemLookUp) {
  LoopThread loop;
  DnsResolutionCache cache(loop.loop());
  cache.start();
  std::vector<Delivery> deliveries;
  DnsResolutionCache::Request request =
      [&](std::string host, std::vector<InternetAddress> addresses, DnsResolutionState state) {
        deliveries.push_back({host, addresses, state});
      };
  std::vector<InternetAddress> out;
  EXPECT_FALSE(loop.call([&] { return cache.resolve("localhost", out, &request); }));
  ASSERT_TRUE(loop.waitUntil([&] { return !deliveries.empty(); }));
  EXPECT_EQ(loop.call([&] { return deliveries[0].state; }), DnsResolutionState::Resolved);
  // True here means that the second request was answered from the cache.
  EXPECT_TRUE(loop.call([&] { return cache.resolve("localhost", out, &request); }));
  EXPECT_FALSE(out.empty());
}

}  // namespace
}  // namespace trellisnet
