// Socket: a move-only owner of one IPv4 socket, the thin layer between the
// network layer and the system's socket calls.
//
// Failures of the system are logged once as "<text>: <system message>
// (<errno>)" at level Error and reported by the result; they never throw.
// Non-blocking calls take a `wouldBlock` out-flag: a call that could not
// complete yet (EAGAIN, EWOULDBLOCK, EINPROGRESS) sets it to true and logs
// nothing; any other failure sets it to false and is logged; success leaves
// it unwritten. Calling an operation other than open/close/isOpen on a closed
// socket is a programming error: it throws std::invalid_argument "Socket not
// open". Sockets are created close-on-exec, and sends never raise SIGPIPE.
//
// A socket's descriptor is its own file descriptor; that is what event
// watchers take. The destructor closes an open socket. A socket is used by
// one thread at a time (the network thread, in the system).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "net/platform/internet_address.h"

namespace trellisnet {

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Create an IPv4 stream or datagram socket. Throw std::invalid_argument
  // "Socket is already open" when open; false, without a log line, when the
  // system cannot create the socket.
  bool openTcp();
  bool openUdp();

  // Closes an open socket ("Close failed" on a system failure, the descriptor
  // is gone either way); does nothing on a closed one.
  void close();
  bool isOpen() const { return fd_ != -1; }
  int descriptor() const;

  bool setReuseAddress();  // SO_REUSEADDR: "Error enabling address reuse"
  bool setNonBlocking();   // "Error making socket non-blocking"
  bool setBroadcast();     // SO_BROADCAST: "Warning: could not enable SO_BROADCAST"
  // TCP_NODELAY: "Error disabling send coalescing". A stream whose writes are
  // whole packets gains nothing from holding a packet's tail back until the
  // previous data is acknowledged.
  bool setNoDelay();
  bool bind(InternetAddress address, int32_t port);  // "Error binding socket"
  bool listen();  // backlog SOMAXCONN: "Error listening on socket"
  // The address and port the socket is bound to ("Error getting socket name").
  bool localEndpoint(Endpoint& endpoint) const;

  // A new socket for a pending connection, with the peer's endpoint; a closed
  // socket on failure ("Error on accept").
  Socket accept(Endpoint& peer, bool& wouldBlock);
  // The same; `error` is the errno of a failure (0 on success).
  Socket accept(Endpoint& peer, bool& wouldBlock, int& error);
  // True only when the connection completed at once; an attempt in progress
  // gives false with wouldBlock true ("Error connecting socket").
  bool connect(const Endpoint& endpoint, bool& wouldBlock);
  // The outcome of a non-blocking connect: true only when it succeeded.
  // "Error getting socket status" when it cannot be read, "Error connecting
  // socket" with the connect's own error otherwise.
  bool checkConnectResult();
  // Membership of the group on any interface: "Error joining multicast group".
  bool joinMulticastGroup(InternetAddress group);

  // Byte counts as the system returns them: 0 from recv means the peer closed
  // (not logged), negative means failure ("Error on recv", "Error on
  // recvfrom", "Error on send", "Error on sendto"). A datagram longer than the
  // buffer is a failure of recvFrom (EMSGSIZE), never silently cut.
  int32_t recv(void* buffer, uint32_t length, bool& wouldBlock);
  int32_t recvFrom(void* buffer, uint32_t length, Endpoint& sender, bool& wouldBlock);
  int32_t send(const void* buffer, uint32_t length, bool& wouldBlock);
  // One send of the pieces in order, as if they were one buffer; they must
  // add up to less than 2 GiB.
  int32_t send(const iovec* pieces, size_t count, bool& wouldBlock);
  int32_t sendTo(const void* buffer, uint32_t length, InternetAddress address, int32_t port,
                 bool& wouldBlock);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  bool open(int type);
  void requireOpen() const;

  int fd_ = -1;
};

}  // namespace trellisnet
