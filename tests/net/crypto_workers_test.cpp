#include "net/transport/crypto_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trellisnet {
namespace {

using namespace std::chrono_literals;

// A client whose jobs are functions, queued in order; every job run is noted
// in a log shared by the clients of a test.
class JobQueue : public CryptoWorkers::Client {
 public:
  JobQueue(std::string name, std::vector<std::string>& log, std::mutex& logMutex)
      : name_(std::move(name)), log_(log), logMutex_(logMutex) {}

  void add(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  void runJob() override {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const int now = ++running_;
    int seen = maxRunning_.load();
    while (now > seen && !maxRunning_.compare_exchange_weak(seen, now)) {
    }
    job();
    {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.push_back(name_);
    }
    --running_;
  }
  int maxRunning() const { return maxRunning_; }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  std::mutex& logMutex_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<int> running_{0};
  std::atomic<int> maxRunning_{0};
};

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each client's jobs run in the order queued, one at a time for a client
// with one parallel job, while the clients' jobs interleave on every thread.
TEST(CryptoWorkers, JobsOfOneClientKeepTheirOrder) {
  std::vector<std::string> log;
  std::mutex logMutex;
  CryptoWorkers workers(4);
  std::vector<std::unique_ptr<JobQueue>> queues;
  std::vector<std::vector<int>> done(3);
  for (size_t q = 0; q < done.size(); ++q) {
    queues.push_back(std::make_unique<JobQueue>(std::to_string(q), log, logMutex));
    workers.join(*queues.back(), 1);
  }
  for (int i = 0; i < 30; ++i) {
    for (size_t q = 0; q < done.size(); ++q) {
      queues[q]->add([&, q, i] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        done[q].push_back(i);  // one job of a client at a time: no lock
      });
      ASSERT_TRUE(workers.wake(*queues[q]));
    }
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(logMutex);
    return log.size() == 90;
  }));
  std::vector<int> inOrder(30);
  for (int i = 0; i < 30; ++i) inOrder[static_cast<size_t>(i)] = i;
  for (size_t q = 0; q < done.size(); ++q) {
    EXPECT_EQ(done[q], inOrder) << q;
    EXPECT_EQ(queues[q]->maxRunning(), 1) << q;
    workers.leave(*queues[q]);
  }
}

// One link's bulk does not hold another's job back: with one thread, a job
// queued behind 50 of another client runs after at most one of them.
TEST(CryptoWorkers, ClientsTakeTurns) {
  std::vector<std::string> log;
  std::mutex logMutex;
  CryptoWorkers workers(1);
  JobQueue bulk("bulk", log, logMutex), other("other", log, logMutex);
  workers.join(bulk, 1);
  workers.join(other, 1);
  for (int i = 0; i < 50; ++i) {
    bulk.add([] { std::this_thread::sleep_for(1ms); });
    ASSERT_TRUE(workers.wake(bulk));
  }
  other.add([] {});
  ASSERT_TRUE(workers.wake(other));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(logMutex);
    return log.size() == 51;
  }));
  const auto at = std::find(log.begin(), log.end(), "other") - log.begin();
  EXPECT_LE(at, 1);
  workers.leave(bulk);
  workers.leave(other);
}

// A client's jobs run at most `parallel` at once; the pool starts no more
// threads than its clients may use together (nor than its limit), and they
// all end once idle.
TEST(CryptoWorkers, ParallelJobsPerClientAndThreadsOnlyWhileNeeded) {
  std::vector<std::string> log;
  std::mutex logMutex;
  for (const size_t maxThreads : {size_t{8}, size_t{1}}) {
    SCOPED_TRACE(maxThreads);
    CryptoWorkers workers(maxThreads);
    JobQueue two("two", log, logMutex), one("one", log, logMutex);
    workers.join(two, 2);
    workers.join(one, 1);
    std::atomic<size_t> mostThreads{0};
    const auto job = [&] {
      std::this_thread::sleep_for(2ms);
      mostThreads = std::max(mostThreads.load(), workers.threads());
    };
    for (int i = 0; i < 40; ++i) {
      two.add(job);
      ASSERT_TRUE(workers.wake(two));
      one.add(job);
      ASSERT_TRUE(workers.wake(one));
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(logMutex);
      return log.size() == 80;
    }));
    log.clear();
    EXPECT_EQ(two.maxRunning(), maxThreads > 1 ? 2 : 1);
    EXPECT_EQ(one.maxRunning(), 1);
    // It grew to what the clients may use at once, and no further.
    EXPECT_EQ(mostThreads.load(), std::min<size_t>(3, maxThreads));
    EXPECT_TRUE(eventually([&] { return workers.threads() == 0; }));
    workers.leave(two);
    workers.leave(one);
  }
}

// Leaving waits for the client's job in progress; its wakes not yet served
// are dropped, and a client that left is woken no more.
TEST(CryptoWorkers, LeavingWaitsForTheJobInProgressAndEndsTheCalls) {
  std::vector<std::string> log;
  std::mutex logMutex;
  CryptoWorkers workers(1);
  JobQueue queue("queue", log, logMutex);
  workers.join(queue, 1);
  std::atomic<bool> started{false}, release{false};
  queue.add([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(workers.wake(queue));
  for (int i = 0; i < 5; ++i) {
    queue.add([] {});
    ASSERT_TRUE(workers.wake(queue));
  }
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  std::atomic<bool> left{false};
  std::thread leaving([&] {
    workers.leave(queue);
    left = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(left);
  release = true;
  leaving.join();
  {
    std::lock_guard<std::mutex> lock(logMutex);
    EXPECT_EQ(log.size(), 1u);
  }
  EXPECT_FALSE(workers.wake(queue));
}

}  // namespace
}  // namespace trellisnet
