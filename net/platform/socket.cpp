/*
 * Wraps the system's IPv4 socket calls around one owned descriptor, with -1 meaning closed.
 * Operations first check that the socket is open, then make the call and turn a failure into a
 * result. The transfer calls, accept and connect pass errno through reportFailure, which separates
 * "try again later" from a logged error. Addresses and ports stay in host byte order outside and
 * are swapped only while filling or reading system structures.
 */
#include "net/platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

#include "foundation/log.h"

using trellis::foundation::logSystemError;

namespace trellisnet {
namespace {

// EINPROGRESS comes from a non-blocking connect that has started but not finished.
bool isWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS; }

// Sorts a failed call's errno into would-block or a logged failure.
void reportFailure(const char* text, bool& wouldBlock) {
  // Saved first, since later calls may overwrite errno.
  const int code = errno;
  if (isWouldBlock(code)) {
    wouldBlock = true;
    return;
  }
  wouldBlock = false;
  logSystemError(text, code);
}

sockaddr_in toSockaddr(InternetAddress address, int32_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(address.value());
  // The port must lie in 0 to 65535, as the cast keeps only the low 16 bits.
  result.sin_port = htons(static_cast<uint16_t>(port));
  return result;
}

Endpoint fromSockaddr(const sockaddr_in& address) {
  return Endpoint{InternetAddress(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)};
}

// Keeps byte counts within the int32_t results: a request for 3,000,000,000 bytes becomes
// 2,147,483,647, and a stream caller goes on from the returned count.
uint32_t clampLength(uint32_t length) { return length > INT32_MAX ? INT32_MAX : length; }

bool enableOption(int fd, int level, int option, const char* failureText) {
  const int on = 1;
  if (::setsockopt(fd, level, option, &on, sizeof on) == 0) return true;
  logSystemError(failureText, errno);
  return false;
}

}  // namespace

Socket::~Socket() { close(); }

// The source is left closed, so its destructor does not close the descriptor that moved here.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check a self-move would close the socket's own descriptor.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool Socket::open(int type) {
  if (fd_ != -1) throw std::invalid_argument("Socket is already open");
  // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd == -1) return false;
  fd_ = fd;
  return true;
}

bool Socket::openTcp() { return open(SOCK_STREAM); }

bool Socket::openUdp() { return open(SOCK_DGRAM); }

void Socket::close() {
  if (fd_ == -1) return;
  // Linux releases the descriptor even when close reports a failure, so it is
  // never closed a second time.
  if (::close(fd_) != 0) logSystemError("Close failed", errno);
  fd_ = -1;
}

void Socket::requireOpen() const {
  if (fd_ == -1) throw std::invalid_argument("Socket not open");
}

int Socket::descriptor() const {
  requireOpen();
  return fd_;
}

bool Socket::setReuseAddress() {
  requireOpen();
  return enableOption(fd_, SOL_SOCKET, SO_REUSEADDR, "Error enabling address reuse");
}

bool Socket::setNonBlocking() {
  requireOpen();
  // Reads the current flags first so that adding O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags != -1 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) return true;
  logSystemError("Error making socket non-blocking", errno);
  return false;
}

bool Socket::setBroadcast() {
  requireOpen();
  return enableOption(fd_, SOL_SOCKET, SO_BROADCAST, "Warning: could not enable SO_BROADCAST");
}

bool Socket::setNoDelay() {
  requireOpen();
  return enableOption(fd_, IPPROTO_TCP, TCP_NODELAY, "Error disabling send coalescing");
}

bool Socket::bind(InternetAddress address, int32_t port) {
  requireOpen();
  const sockaddr_in local = toSockaddr(address, port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) return true;
  logSystemError("Error binding socket", errno);
  return false;
}

bool Socket::listen() {
  requireOpen();
  if (::listen(fd_, SOMAXCONN) == 0) return true;
  logSystemError("Error listening on socket", errno);
  return false;
}

bool Socket::localEndpoint(Endpoint& endpoint) const {
  requireOpen();
  sockaddr_in local{};
  socklen_t size = sizeof local;
  // After a bind to port 0 this is how the port chosen by the system is learned.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    logSystemError("Error getting socket name", errno);
    return false;
  }
  endpoint = fromSockaddr(local);
  return true;
}

Socket Socket::accept(Endpoint& peer, bool& wouldBlock) {
  int error = 0;
  return accept(peer, wouldBlock, error);
}

Socket Socket::accept(Endpoint& peer, bool& wouldBlock, int& error) {
  requireOpen();
  sockaddr_in remote{};
  socklen_t size = sizeof remote;
  int fd;
  do {
    // On Linux the new descriptor does not inherit O_NONBLOCK from the listening socket; a caller
    // that needs it must call setNonBlocking() on the result.
    fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&remote), &size, SOCK_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  // Copied before reportFailure, whose logging may change errno. On failure `peer` keeps its old
  // value.
  error = fd == -1 ? errno : 0;
  if (fd == -1) {
    reportFailure("Error on accept", wouldBlock);
    return Socket();
  }
  peer = fromSockaddr(remote);
  return Socket(fd);
}

bool Socket::connect(const Endpoint& endpoint, bool& wouldBlock) {
  requireOpen();
  const sockaddr_in remote = toSockaddr(endpoint.address, endpoint.port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) return true;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno == EINTR) errno = EINPROGRESS;
  reportFailure("Error connecting socket", wouldBlock);
  return false;
}

bool Socket::checkConnectResult() {
  requireOpen();
  int error = 0;
  socklen_t size = sizeof error;
  // Reading SO_ERROR also clears it, so the connect's error is reported once. Call this after the
  // socket turns writable: while the attempt is still running the value is 0, which would look
  // like success.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    logSystemError("Error getting socket status", errno);
    return false;
  }
  if (error != 0) {
    logSystemError("Error connecting socket", error);
    return false;
  }
  return true;
}

bool Socket::joinMulticastGroup(InternetAddress group) {
  requireOpen();
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = htonl(group.value());
  // INADDR_ANY leaves the choice of interface to the system.
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0) {
    return true;
  }
  logSystemError("Error joining multicast group", errno);
  return false;
}

int32_t Socket::recv(void* buffer, uint32_t length, bool& wouldBlock) {
  requireOpen();
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, clampLength(length), 0);
  } while (n == -1 && errno == EINTR);
  if (n == -1) reportFailure("Error on recv", wouldBlock);
  return static_cast<int32_t>(n);
}

int32_t Socket::recvFrom(void* buffer, uint32_t length, Endpoint& sender, bool& wouldBlock) {
  requireOpen();
  // Clamped up front because the truncation check below must compare with the length actually
  // given to recvfrom.
  length = clampLength(length);
  sockaddr_in remote{};
  socklen_t size = sizeof remote;
  ssize_t n;
  do {
    // MSG_TRUNC reports the datagram's real length, so a cut one is seen.
    n = ::recvfrom(fd_, buffer, length, MSG_TRUNC, reinterpret_cast<sockaddr*>(&remote), &size);
  } while (n == -1 && errno == EINTR);
  // With a 1500-byte buffer, a 2000-byte datagram returns 2000 and becomes an EMSGSIZE failure,
  // while one of exactly 1500 passes. The cut datagram is already off the queue, so a retry reads
  // the next one.
  if (n > static_cast<ssize_t>(length)) {
    errno = EMSGSIZE;
    n = -1;
  }
  if (n == -1) {
    reportFailure("Error on recvfrom", wouldBlock);
    return -1;
  }
  sender = fromSockaddr(remote);
  return static_cast<int32_t>(n);
}

int32_t Socket::send(const void* buffer, uint32_t length, bool& wouldBlock) {
  requireOpen();
  ssize_t n;
  do {
    // A stream socket may accept fewer bytes than asked; the caller must send the rest, starting
    // at the returned count.
    n = ::send(fd_, buffer, clampLength(length), MSG_NOSIGNAL);
  } while (n == -1 && errno == EINTR);
  if (n == -1) reportFailure("Error on send", wouldBlock);
  return static_cast<int32_t>(n);
}

int32_t Socket::send(const iovec* pieces, size_t count, bool& wouldBlock) {
  requireOpen();
  msghdr message{};
  // msghdr has no const form; sendmsg only reads the pieces.
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
  } while (n == -1 && errno == EINTR);
  if (n == -1) reportFailure("Error on send", wouldBlock);
  // The total is not clamped here as in the other calls, so the caller must keep it within
  // int32_t.
  return static_cast<int32_t>(n);
}

int32_t Socket::sendTo(const void* buffer, uint32_t length, InternetAddress address, int32_t port,
                       bool& wouldBlock) {
  requireOpen();
  const sockaddr_in remote = toSockaddr(address, port);
  ssize_t n;
  do {
    // A datagram is sent whole or fails, so there is no remainder to continue with.
    n = ::sendto(fd_, buffer, clampLength(length), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
  } while (n == -1 && errno == EINTR);
  if (n == -1) reportFailure("Error on sendto", wouldBlock);
  return static_cast<int32_t>(n);
}

}  // namespace trellisnet
