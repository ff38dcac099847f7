// Test helper: plain blocking POSIX sockets on 127.0.0.1 for the far side of
// a connection under test, written without the library's socket layer.
// Every wait has a fail-safe limit so a broken test fails instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testnet {

constexpr int kFailsafeMillis = 20000;

class TestSocket {
 public:
  TestSocket() = default;
  explicit TestSocket(int fd) : fd_(fd) {}
  ~TestSocket() { close(); }
  TestSocket(TestSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TestSocket& operator=(TestSocket&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }

  // A listener on 127.0.0.1 with a port chosen by the system. A receive
  // buffer size above 0 is set before listening, so accepted sockets have it.
  static TestSocket listenLoopback(int backlog = 16, int receiveBuffer = 0) {
    TestSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receiveBuffer > 0) {
      ::setsockopt(s.fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address = loopback(0);
    if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.fd_, backlog) != 0) {
      throw std::runtime_error("test listener failed");
    }
    return s;
  }

  static TestSocket connectLoopback(int port) {
    TestSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(port);
    if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("test connect failed");
    }
    return s;
  }

  int port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  TestSocket accept() const {
    if (!waitFor(POLLIN)) throw std::runtime_error("test accept timed out");
    return TestSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

  void setNoDelay() const {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  void sendAll(const void* data, size_t size) const {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("test send failed");
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  void sendAll(const std::vector<uint8_t>& data) const { sendAll(data.data(), data.size()); }

  // Exactly `size` bytes; throws when the peer closes first.
  std::vector<uint8_t> receiveExactly(size_t size) const {
    std::vector<uint8_t> data(size);
    size_t done = 0;
    while (done < size) {
      if (!waitFor(POLLIN)) throw std::runtime_error("test receive timed out");
      const ssize_t n = ::recv(fd_, data.data() + done, size - done, 0);
      if (n <= 0) throw std::runtime_error("test receive: connection ended");
      done += static_cast<size_t>(n);
    }
    return data;
  }

  // Everything until the peer closes the connection.
  std::vector<uint8_t> receiveUntilClosed() const {
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    for (;;) {
      if (!waitFor(POLLIN)) throw std::runtime_error("test receive timed out");
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return data;
      data.insert(data.end(), chunk, chunk + n);
    }
  }

  // True when the peer has closed the connection (end of stream or reset)
  // before any further data arrived.
  bool peerClosed() const {
    if (!waitFor(POLLIN)) return false;
    uint8_t byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

  void close() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  bool waitFor(short events) const {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, kFailsafeMillis) == 1;
  }

  int fd_ = -1;
};

}  // namespace testnet
