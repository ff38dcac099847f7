// DnsResolutionCache: host-name look-ups on a thread of their own, answers
// kept for 300 seconds, delivered on the network thread.
//
// Name look-ups block, and the network thread must never block. resolve()
// answers at once from a fresh cache entry; otherwise it queues the host for
// the resolver thread, which runs the blocking look-up without any lock held,
// caches a successful answer and posts a delivery closure to the event loop.
// The closure calls every request that asked for the host while it was
// queued, with the addresses and the state; failures are delivered too (no
// addresses) and are never cached.
//
// Threads: resolve, getCached, clear and forget on the network thread; the
// look-up function on the resolver thread. Cache ages are measured on the
// monotonic clock (nowNanoseconds), so a change of the wall clock does not
// keep or drop answers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/platform.h"
#include "net/platform/internet_address.h"

namespace trellisnet {

class NetEventLoop;

// Resolved, HostNotFound or ResolutionFailed (foundation/platform.h).
using ::DnsResolutionState;

// Drops repeated addresses, keeping the first of each in place. A system
// answer may list one address several times (glibc does for "localhost" when
// /etc/hosts maps it for both IPv4 and IPv6), which would only weight a
// random pick among the answers.
void removeRepeatedAddresses(std::vector<InternetAddress>& addresses);

class DnsResolutionCache {
 public:
  // A requester's callback, run on the network thread. The requester owns it
  // and passes its address to resolve(); it must stay alive until forget() or
  // the cache's end.
  using Request = std::function<void(std::string host, std::vector<InternetAddress> addresses,
                                     DnsResolutionState state)>;
  // The blocking look-up the resolver thread runs; fills `addresses` (in the
  // answer's order) and returns the outcome. Repeated addresses are dropped
  // from whatever it returns before anything is cached or delivered.
  using BlockingLookup = std::function<DnsResolutionState(const std::string& host,
                                                          std::vector<InternetAddress>& addresses)>;

  static constexpr double kCacheSeconds = 300.0;

  // Answers are delivered through `loop`, which must outlive the cache. The
  // look-up defaults to the platform's (resolveBlocking); tests inject their
  // own, here or in the platform, since no name but "localhost" may go to the
  // system resolver there.
  explicit DnsResolutionCache(NetEventLoop& loop, BlockingLookup lookup = &resolveBlocking);
  // Stops the resolver thread (after a look-up it is running) and joins it.
  // Delivery closures still queued on the loop stay safe to run and call no
  // request. Destroy the cache on the network thread, or once that thread
  // runs no more closures.
  ~DnsResolutionCache();
  DnsResolutionCache(const DnsResolutionCache&) = delete;
  DnsResolutionCache& operator=(const DnsResolutionCache&) = delete;

  // Starts the resolver thread; later calls do nothing.
  void start();

  // True with the addresses of a fresh cache entry. Otherwise erases a stale
  // entry, queues the host (listing `request`, when not null, for the answer;
  // a request that asks twice before the host is taken is called twice) and
  // returns false.
  bool resolve(const std::string& host, std::vector<InternetAddress>& addresses,
               const Request* request);

  // True with the addresses of a fresh entry; never queues anything and
  // leaves a stale entry in place.
  bool getCached(const std::string& host, std::vector<InternetAddress>& addresses);

  // Forgets every answer and every queued host. A look-up already taken by
  // the thread still caches and delivers its answer.
  void clear();

  // The request is never called again, also not by answers already posted.
  void forget(const Request* request);

  // The platform's look-up (Platform::resolveHost, foundation/platform.h),
  // each address once, in the system's order.
  static DnsResolutionState resolveBlocking(const std::string& host,
                                            std::vector<InternetAddress>& addresses);

 private:
  struct CacheEntry {
    double expiresAt;  // seconds on the monotonic clock
    std::vector<InternetAddress> addresses;
  };
  struct Registration {
    const Request* request;  // null once forgotten
  };
  using Waiting = std::vector<std::shared_ptr<Registration>>;

  static double now();
  void run();

  NetEventLoop& loop_;
  const BlockingLookup lookup_;
  std::thread resolverThread_;
  std::mutex cacheMutex_;  // guards the tables and stopping_; never held during a look-up
  std::condition_variable wakeUpCondition_;
  bool stopping_ = false;
  std::unordered_map<std::string, CacheEntry> cache_;
  std::unordered_map<std::string, Waiting> pendingHosts_;
  std::unordered_map<const Request*, std::shared_ptr<Registration>> registrations_;
};

}  // namespace trellisnet
