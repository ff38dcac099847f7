// CryptoWorkers: the threads that seal and open packets ahead for every
// connection of a network service, in one pool.
//
// A connection's seal-ahead queue and its open-ahead queue each join the
// pool as a Client with the number of its jobs that may run at once (one
// sealing, two opening), queue their jobs themselves and call wake() once
// per job queued; a worker then calls the client's runJob() once for it.
// Jobs of one client are taken in the order queued; the clients with jobs
// waiting take turns (round robin), so no link's jobs wait behind another
// link's bulk. Threads start when a job finds none idle, never more than
// the lower of the joined clients' parallel jobs added up and maxThreads
// (the cores less one by default), and end after kIdleSeconds without work
// (detaching themselves: nobody joins them), so a process without peer
// links moving bulk data keeps no worker.
//
// A client's queue stays its own: the network thread may take a job back
// and do it itself (when it needs the result and no worker has taken it), so
// a runJob() call that finds nothing left does nothing.
//
// Threads: join, wake and leave from any thread (the network thread in the
// library); runJob on a worker, with no lock of the pool held. The pool must
// outlive its clients; destroying it ends and joins every worker still
// running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace trellisnet {

class CryptoWorkers {
 public:
  static constexpr double kIdleSeconds = 1.0;

  class Client {
   public:
    // Does the oldest job nobody has taken yet, if any.
    virtual void runJob() = 0;

   protected:
    ~Client() = default;
  };

  // The cores less one, and at least one.
  static size_t defaultMaxThreads();
  // One pool of the process, for contexts that own none (tests, tools).
  // Created on first use and never destroyed.
  static CryptoWorkers& shared();

  explicit CryptoWorkers(size_t maxThreads = defaultMaxThreads());
  ~CryptoWorkers();
  CryptoWorkers(const CryptoWorkers&) = delete;
  CryptoWorkers& operator=(const CryptoWorkers&) = delete;

  // `client` joins with `parallel` jobs at most running at once; joining
  // again changes nothing.
  void join(Client& client, size_t parallel);
  // One job of a joined client was queued. False when no worker runs and
  // none could be started: the client then does its jobs itself.
  bool wake(Client& client);
  // `client` leaves: its wakes not yet served are dropped, and this waits
  // while a worker runs one of its jobs. No call reaches it afterwards.
  void leave(Client& client);

  // Threads running now.
  size_t threads() const;

 private:
  struct Member {
    Client* client = nullptr;
    size_t parallel = 1;
    size_t running = 0;
    size_t pending = 0;  // wakes not yet served
    size_t slots = 0;    // its entries in ready_
  };

  // Gives the member an entry in ready_ for each of its pending jobs that
  // may start now (running and queued within `parallel`), waking an idle
  // worker for each or starting one; `takers` workers calling it will take
  // an entry next (the worker that ended a job).
  void makeReady(Member& member, size_t takers = 0);
  void removeSlots(Member& member);
  bool startThread();
  void run();

  const size_t maxThreads_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // idle workers wait for a ready member
  std::condition_variable done_;  // leave() waits for a member's jobs
  std::unordered_map<Client*, Member> members_;
  std::deque<Member*> ready_;  // a job that may start now per entry, in turn
  size_t limit_ = 0;           // min(sum of parallel, maxThreads_)
  size_t idle_ = 0;            // workers waiting for work
  size_t starting_ = 0;        // started, not yet looking for work
  bool stop_ = false;
  std::list<std::thread> threads_;  // the workers running
};

}  // namespace trellisnet
