/*
 * Frames are read and connections served over blocking IPv4 TCP sockets, with a thread for each
 * connection. An accept loop hands every new stream to the connection threads, which keep a shared
 * reference to it so that a stop can shut it down and wake blocked reads. One mutex guards the
 * stop flag, the worker list and the stream set. Stopping goes from the outside in: listener,
 * accepting thread, then connections.
 */
#include "server_common/server_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace testserver {

namespace {

constexpr size_t kFrameHeaderBytes = 36;
constexpr size_t kTagBytes = 16;

// Big-endian: header bytes 8 to 11 of 0, 0, 1, 0 give 256. Each byte is widened before its shift,
// as a promoted signed int could overflow at 24 bits.
uint32_t readLength(const uint8_t* header) {
  return uint32_t{header[8]} << 24 | uint32_t{header[9]} << 16 | uint32_t{header[10]} << 8 |
         uint32_t{header[11]};
}

}  // namespace

Stream::~Stream() { ::close(fd_); }

// One recv may bring only part of the data: if 20 of 36 bytes arrive, the next call asks for 16 at
// offset 20. On false, out may be partly filled.
bool Stream::readExactly(void* out, size_t size) {
  auto* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    const ssize_t n = ::recv(fd_, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

size_t Stream::readSome(void* out, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n <= 0 ? 0 : static_cast<size_t>(n);
  }
}

bool Stream::writeAll(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which would by default end the process.
    const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The descriptor stays open until the destructor, so its number cannot be reused while another
// thread is still blocked on it.
void Stream::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void Stream::drainUntilClosed() {
  uint8_t buffer[4096];
  while (readSome(buffer, sizeof buffer) > 0) {
  }
}

std::unique_ptr<Listener> Listener::open(const std::string& address, int port, std::string& error) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(static_cast<uint16_t>(port));
  // The range is checked on the int, since the cast above would turn 65536 into 0, a valid request
  // for any free port.
  if (port < 0 || port > 65535 ||
      ::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) {
    error = "not an IPv4 address and port: " + address + ":" + std::to_string(port);
    return nullptr;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    error =
        "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // Reads back the bound address, so that a requested port 0 becomes the port the system chose.
  socklen_t size = sizeof socketAddress;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&socketAddress), &size);
  return std::unique_ptr<Listener>(new Listener(fd, ntohs(socketAddress.sin_port)));
}

Listener::~Listener() { ::close(fd_); }

std::unique_ptr<Stream> Listener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return std::make_unique<Stream>(fd);
    }
    // A shut-down listener fails with EINVAL; a client that gave up before
    // it was accepted only costs a retry.
    if (errno != EINTR && errno != ECONNABORTED) return nullptr;
  }
}

void Listener::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool readFrame(Stream& stream, Bytes& frame, size_t maxPayload) {
  frame.assign(kFrameHeaderBytes, 0);
  if (!stream.readExactly(frame.data(), kFrameHeaderBytes)) return false;
  const uint32_t length = readLength(frame.data());
  // Checked before the resize, so a bad length never sizes the buffer. With maxPayload 1000,
  // lengths 16 to 1016 pass.
  if (length < kTagBytes || length > maxPayload + kTagBytes) return false;
  frame.resize(kFrameHeaderBytes + length);
  return stream.readExactly(frame.data() + kFrameHeaderBytes, length);
}

void ConnectionThreads::spawn(std::shared_ptr<Stream> stream,
                              std::function<void(std::shared_ptr<Stream>)> serve) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) {
    stream->shutdown();
    return;
  }
  reapFinished();
  streams_.insert(stream);
  // The thread keeps a reference to its list node, which stays valid while other nodes are added,
  // erased or spliced.
  Worker& worker = workers_.emplace_back();
  worker.thread = std::thread([this, &worker, stream, serve = std::move(serve)] {
    serve(stream);
    untrack(stream);
    // Set last, after untrack() has released the mutex: reapFinished() joins with the mutex held
    // and would deadlock on a worker still waiting for it.
    worker.done = true;
  });
}

void ConnectionThreads::track(const std::shared_ptr<Stream>& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) {
    stream->shutdown();
    return;
  }
  streams_.insert(stream);
}

void ConnectionThreads::untrack(const std::shared_ptr<Stream>& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.erase(stream);
}

void ConnectionThreads::reapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ConnectionThreads::stopAll() {
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (const std::shared_ptr<Stream>& stream : streams_) stream->shutdown();
    // The workers are joined outside the lock because each one needs the mutex in untrack() to
    // finish. A connection thread must not call this, as it would join itself.
    workers.splice(workers.end(), workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.clear();
}

bool Acceptor::start(const std::string& address, int port, Serve serve, std::string& error) {
  // Every server seals and draws random bytes with libsodium.
  if (sodium_init() < 0) {
    error = "libsodium cannot start";
    return false;
  }
  listener_ = Listener::open(address, port, error);
  if (!listener_) return false;
  thread_ = std::thread([this, serve = std::move(serve)] {
    while (std::unique_ptr<Stream> stream = listener_->accept()) {
      connections_.spawn(std::shared_ptr<Stream>(std::move(stream)),
                         [serve](std::shared_ptr<Stream> s) { serve(s); });
    }
  });
  return true;
}

void Acceptor::stop() {
  if (listener_) listener_->shutdown();
  // Once this thread has ended, no further spawn() can come from the accept loop.
  if (thread_.joinable()) thread_.join();
  connections_.stopAll();
}

bool ChangeSignal::waitUntil(std::mutex& mutex, const std::function<bool()>& condition) {
  // Only a fail-safe against a hang; no test relies on it passing.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    // The version is noted before the condition is tested, so a bump during the unlocked test
    // makes the wait below return at once instead of being missed.
    const uint64_t seen = version_;
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    // The limit is fixed once for all rounds, so repeated changes do not extend it. On timeout the
    // condition is tested one last time.
    if (!changed_.wait_until(lock, limit, [&] { return version_ != seen; })) {
      lock.unlock();
      return condition();
    }
  }
}

}  // namespace testserver
