/*
 * Resolves host names on a separate thread and hands the answers back to callers through the event
 * loop. resolve() either answers from cache_ or leaves the host in pendingHosts_, where run()
 * picks it up, looks it up, stores a success and posts a closure naming the waiting requests. One
 * mutex covers the tables and the stop flag. A shared Registration per request links the tables to
 * posted closures, so clearing its pointer silences both.
 */
#include "net/platform/dns_cache.h"

#include <algorithm>
#include <utility>

#include "foundation/clock.h"
#include "foundation/platform.h"
#include "net/platform/event_loop.h"

namespace trellisnet {

void removeRepeatedAddresses(std::vector<InternetAddress>& addresses) {
  std::vector<InternetAddress> unique;
  unique.reserve(addresses.size());
  for (InternetAddress address : addresses) {
    // The linear search keeps the answer's order, which sorting would lose: A, B, A becomes A, B.
    if (std::find(unique.begin(), unique.end(), address) == unique.end()) unique.push_back(address);
  }
  addresses = std::move(unique);
}

DnsResolutionCache::DnsResolutionCache(NetEventLoop& loop, BlockingLookup lookup)
    : loop_(loop), lookup_(std::move(lookup)) {}

DnsResolutionCache::~DnsResolutionCache() {
  {
    // Setting the flag under the mutex keeps it from slipping in between the thread's check of
    // stopping_ and its wait, where the notification would be lost.
    std::lock_guard<std::mutex> lock(cacheMutex_);
    stopping_ = true;
  }
  wakeUpCondition_.notify_all();
  if (resolverThread_.joinable()) resolverThread_.join();
  // Answers already posted may still run; the requesters they name are free
  // to go once the cache has ended.
  for (auto& [request, registration] : registrations_) registration->request = nullptr;
}

void DnsResolutionCache::start() {
  if (resolverThread_.joinable()) return;
  resolverThread_ = std::thread([this] { run(); });
}

double DnsResolutionCache::now() { return static_cast<double>(nowNanoseconds()) * 1e-9; }

bool DnsResolutionCache::resolve(const std::string& host, std::vector<InternetAddress>& addresses,
                                 const Request* request) {
  std::unique_lock<std::mutex> lock(cacheMutex_);
  if (auto found = cache_.find(host); found != cache_.end()) {
    if (found->second.expiresAt > now()) {
      addresses = found->second.addresses;
      return true;
    }
    cache_.erase(found);
  }
  // Creates the entry even for a null request, so the look-up still runs and fills the cache. A
  // host already queued gains another waiter, not another look-up.
  Waiting& waiting = pendingHosts_[host];
  if (request != nullptr) {
    std::shared_ptr<Registration>& registration = registrations_[request];
    if (!registration) registration = std::make_shared<Registration>(Registration{request});
    waiting.push_back(registration);
  }
  lock.unlock();
  wakeUpCondition_.notify_one();
  return false;
}

bool DnsResolutionCache::getCached(const std::string& host,
                                   std::vector<InternetAddress>& addresses) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  auto found = cache_.find(host);
  if (found == cache_.end() || found->second.expiresAt <= now()) return false;
  addresses = found->second.addresses;
  return true;
}

void DnsResolutionCache::clear() {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  cache_.clear();
  pendingHosts_.clear();
}

void DnsResolutionCache::forget(const Request* request) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  auto found = registrations_.find(request);
  if (found == registrations_.end()) return;
  // Posted closures share this registration, so they see the null. Erasing the table entry gives a
  // later request at the same address a registration of its own.
  found->second->request = nullptr;
  registrations_.erase(found);
}

void DnsResolutionCache::run() {
  for (;;) {
    std::unordered_map<std::string, Waiting> taken;
    {
      std::unique_lock<std::mutex> lock(cacheMutex_);
      // The thread checks the table itself, so a host queued while it was
      // resolving is found on the next pass without waiting.
      if (pendingHosts_.empty() && !stopping_) wakeUpCondition_.wait(lock);
      if (stopping_) return;
      // Takes the whole queue at once, leaving an empty table for resolve() to fill while the
      // look-ups run unlocked.
      taken.swap(pendingHosts_);
    }
    for (auto& [host, waiting] : taken) {
      std::vector<InternetAddress> addresses;
      const DnsResolutionState state = lookup_(host, addresses);
      if (state != DnsResolutionState::Resolved) addresses.clear();
      removeRepeatedAddresses(addresses);
      {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // The lifetime counts from the look-up's end: one finished at second 1000 is served until
        // just before 1300.
        if (state == DnsResolutionState::Resolved) {
          // An entry made meanwhile stays; it is not replaced.
          cache_.emplace(host, CacheEntry{now() + kCacheSeconds, addresses});
        }
      }
      if (waiting.empty()) continue;
      // Captures no `this`, so the closure can run after the cache is destroyed.
      loop_.post([waiting = std::move(waiting), host = host, addresses, state] {
        for (const std::shared_ptr<Registration>& registration : waiting) {
          // Read anew for each waiter, because an earlier callback may have called forget() on a
          // later one.
          const Request* request = registration->request;
          if (request != nullptr && *request) (*request)(host, addresses, state);
        }
      });
    }
  }
}

DnsResolutionState DnsResolutionCache::resolveBlocking(const std::string& host,
                                                       std::vector<InternetAddress>& addresses) {
  std::vector<uint32_t> answer;
  const DnsResolutionState state = platform().resolveHost(host, answer);
  for (uint32_t address : answer) addresses.push_back(InternetAddress(address));
  removeRepeatedAddresses(addresses);
  return state;
}

}  // namespace trellisnet
