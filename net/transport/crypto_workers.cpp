#include "net/transport/crypto_workers.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace trellisnet {

size_t CryptoWorkers::defaultMaxThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 2 ? cores - 1 : 1;
}

CryptoWorkers::CryptoWorkers(size_t maxThreads) : maxThreads_(std::max<size_t>(maxThreads, 1)) {}

CryptoWorkers::~CryptoWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void CryptoWorkers::join(Client& client, size_t parallel) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, added] = members_.try_emplace(&client);
  if (!added) return;
  it->second.client = &client;
  it->second.parallel = std::max<size_t>(parallel, 1);
  size_t sum = 0;
  for (const auto& [key, member] : members_) sum += member.parallel;
  limit_ = std::min(sum, maxThreads_);
}

bool CryptoWorkers::wake(Client& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = members_.find(&client);
  if (it == members_.end()) return false;
  Member& member = it->second;
  ++member.pending;
  makeReady(member);
  if (!threads_.empty()) return true;
  member.pending = 0;  // the client does its jobs itself
  removeSlots(member);
  return false;
}

void CryptoWorkers::makeReady(Member& member, const size_t takers) {
  size_t unwoken = takers;
  while (member.slots < member.pending && member.running + member.slots < member.parallel) {
    ++member.slots;
    ready_.push_back(&member);
    // A worker that ends a job takes the next one itself: waking another
    // for it costs a switch for nothing.
    if (unwoken > 0) {
      --unwoken;
    } else {
      work_.notify_one();
    }
  }
  // Each job that may start now and finds no idle worker (nor one on its
  // way) has one started, within the limit.
  while (ready_.size() > idle_ + starting_ + takers && threads_.size() < limit_ && startThread()) {
  }
}

void CryptoWorkers::removeSlots(Member& member) {
  ready_.erase(std::remove(ready_.begin(), ready_.end(), &member), ready_.end());
  member.slots = 0;
}

void CryptoWorkers::leave(Client& client) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto it = members_.find(&client);
  if (it == members_.end()) return;
  Member& member = it->second;
  member.pending = 0;
  removeSlots(member);
  done_.wait(lock, [&] { return member.running == 0; });
  members_.erase(it);
  size_t sum = 0;
  for (const auto& [key, other] : members_) sum += other.parallel;
  limit_ = std::min(sum, maxThreads_);
}

size_t CryptoWorkers::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

CryptoWorkers& CryptoWorkers::shared() {
  static CryptoWorkers* const workers = new CryptoWorkers;
  return *workers;
}

bool CryptoWorkers::startThread() {
  try {
    threads_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    return false;  // those running do the work, or the clients themselves
  }
  ++starting_;
  return true;
}

void CryptoWorkers::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    while (ready_.empty() && !stop_) {
      // A worker beyond the limit (clients left) ends at once; the others
      // after a while without work.
      if (threads_.size() > limit_) break;
      ++idle_;
      const bool woken = work_.wait_for(lock, std::chrono::duration<double>(kIdleSeconds),
                                        [&] { return stop_ || !ready_.empty(); });
      --idle_;
      if (!woken) break;
    }
    if (stop_ || ready_.empty()) {
      if (stop_) return;  // the destructor joins it
      // Ending on its own: nobody will join it, and it touches nothing of
      // the pool once the lock is released.
      const std::thread::id self = std::this_thread::get_id();
      const auto it = std::find_if(threads_.begin(), threads_.end(),
                                   [self](const std::thread& t) { return t.get_id() == self; });
      it->detach();
      threads_.erase(it);
      return;
    }
    Member& member = *ready_.front();
    ready_.pop_front();
    --member.slots;
    --member.pending;
    ++member.running;
    lock.unlock();
    member.client->runJob();
    lock.lock();
    --member.running;
    // Round robin: a member with more to run goes behind the others.
    makeReady(member, 1);
    if (member.running == 0) done_.notify_all();
  }
}

}  // namespace trellisnet
