// Blocking TCP sockets for the test servers, written on the system's socket
// calls alone (not the library's socket layer), and the threads that serve
// their connections.
//
// A server runs one thread per connection. Stopping it shuts every socket
// down, which ends each blocked read at once, then joins the threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testserver {

using Bytes = std::vector<uint8_t>;

// One connected stream; owns its descriptor. Reads and writes block; the
// caller serialises writes. shutdown() may come from any thread.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // False when the stream ends or fails first.
  bool readExactly(void* out, size_t size);
  // Up to `size` bytes; 0 when the stream ended or failed.
  size_t readSome(void* out, size_t size);
  bool writeAll(const void* data, size_t size);
  bool writeAll(const Bytes& data) { return writeAll(data.data(), data.size()); }
  // Ends both directions; blocked and later reads return at once.
  void shutdown();
  // Reads until the other side closes (or the stream is shut down),
  // discarding what comes, so that closing never resets the connection
  // while an answer is still on its way to the other side.
  void drainUntilClosed();

 private:
  const int fd_;
};

// A listener on an IPv4 address (dotted text) and port (0: chosen by the
// system).
class Listener {
 public:
  // Null with `error` set when the address does not parse or cannot be
  // bound.
  static std::unique_ptr<Listener> open(const std::string& address, int port, std::string& error);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // The next connection; null once the listener was shut down.
  std::unique_ptr<Stream> accept();
  void shutdown();

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  const int fd_;
  const int port_;
};

// Reads one whole frame: the 36 header bytes, then the L more bytes that
// bytes 8-11 announce. False when the stream ends first or when L is below
// 16 or above maxPayload + 16.
bool readFrame(Stream& stream, Bytes& frame, size_t maxPayload);

// The connection threads of one server, and their streams.
class ConnectionThreads {
 public:
  ~ConnectionThreads() { stopAll(); }

  // Runs `serve` on a thread of its own with the stream, which is shut down
  // by stopAll() and closed when `serve` and every other holder are done.
  void spawn(std::shared_ptr<Stream> stream, std::function<void(std::shared_ptr<Stream>)> serve);
  // Keeps a stream for stopAll() to shut down (a stream that outlives the
  // thread it arrived on).
  void track(const std::shared_ptr<Stream>& stream);
  void untrack(const std::shared_ptr<Stream>& stream);
  // Shuts every stream down and joins every thread; spawn() then refuses.
  void stopAll();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reapFinished();

  std::mutex mutex_;
  bool stopping_ = false;
  std::list<Worker> workers_;
  std::set<std::shared_ptr<Stream>> streams_;
};

// A listener with its accepting thread and the connection threads it
// starts.
class Acceptor {
 public:
  using Serve = std::function<void(const std::shared_ptr<Stream>&)>;

  ~Acceptor() { stop(); }

  // Binds and starts accepting; every connection runs `serve` on a thread of
  // its own. False with `error` set when it cannot bind.
  bool start(const std::string& address, int port, Serve serve, std::string& error);
  // The bound port; -1 before start.
  int port() const { return listener_ ? listener_->port() : -1; }
  // Stops accepting, shuts every connection down and joins every thread.
  void stop();
  ConnectionThreads& connections() { return connections_; }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  ConnectionThreads connections_;
};

// Lets tests wait for a server's state to change. Every change, made under
// the server's mutex, calls bump(); notify() follows once the mutex is
// released.
class ChangeSignal {
 public:
  void bump() { ++version_; }
  void notify() { changed_.notify_all(); }
  // Waits, with a fail-safe limit, until `condition` (called without the
  // mutex) holds; its last value.
  bool waitUntil(std::mutex& mutex, const std::function<bool()>& condition);
  // For waiting inside the mutex.
  std::condition_variable& condition() { return changed_; }

 private:
  std::condition_variable changed_;
  uint64_t version_ = 0;
};

}  // namespace testserver
