#include "net/platform/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "net/platform/byte_strings.h"
#include "net/platform/client_id.h"
#include "net/platform/interfaces.h"
#include "support/log_capture.h"

namespace trellisnet {
namespace {

TEST(InternetAddress, ParsesAndPrintsDottedText) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  const Case cases[] = {{"224.0.0.100", 0xE0000064u},
                        {"127.0.0.1", 0x7F000001u},
                        {"0.0.0.0", 0},
                        {"not an address", InternetAddress::kNoneValue},
                        {"", InternetAddress::kNoneValue},
                        {"255.255.255.255", InternetAddress::kNoneValue}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(InternetAddress::fromString(c.text).value(), c.value);
  }
  EXPECT_TRUE(InternetAddress::fromString("bogus").isNone());
  EXPECT_EQ(InternetAddress().toString(), "0.0.0.0");
  EXPECT_EQ(InternetAddress(0xC0A80114u).toString(), "192.168.1.20");
}

TEST(Socket, MisuseThrowsAndClosingIsIdempotent) {
  LogCapture log;
  Socket socket;
  EXPECT_FALSE(socket.isOpen());
  bool wouldBlock = false;
  char buffer[4];
  // A try block instead of EXPECT_THROW, because the message text is checked as well; ADD_FAILURE
  // is reached only if the call returns.
  try {
    socket.recv(buffer, sizeof buffer, wouldBlock);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Socket not open");
  }
  EXPECT_THROW(socket.descriptor(), std::invalid_argument);
  EXPECT_THROW(socket.setNonBlocking(), std::invalid_argument);
  ASSERT_TRUE(socket.openTcp());
  try {
    socket.openUdp();
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Socket is already open");
  }
  // Not inherited by programs the host starts.
  EXPECT_NE(::fcntl(socket.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  socket.close();
  socket.close();
  EXPECT_FALSE(socket.isOpen());
  // Neither the misuse, which is reported by exception, nor the repeated close may leave a log
  // line.
  EXPECT_TRUE(log.lines().empty());
}

// The descriptor number must pass on unchanged and the source must give it up; otherwise two
// objects would own one descriptor, and closing one would cut off the other.
TEST(Socket, MovingTakesTheDescriptorAndLeavesTheSourceClosed) {
  Socket a;
  ASSERT_TRUE(a.openUdp());
  const int fd = a.descriptor();
  Socket b(std::move(a));
  EXPECT_FALSE(a.isOpen());
  EXPECT_EQ(b.descriptor(), fd);
  Socket c;
  c = std::move(b);
  EXPECT_EQ(c.descriptor(), fd);
  EXPECT_FALSE(b.isOpen());
}

// A listener, a non-blocking connect and an accepted socket over 127.0.0.1,
// with would-block reported silently and the peer's close seen as 0 bytes.
TEST(Socket, TcpOverLoopback) {
  LogCapture log;
  Socket listener;
  ASSERT_TRUE(listener.openTcp());
  ASSERT_TRUE(listener.setReuseAddress());
  ASSERT_TRUE(listener.bind(InternetAddress::loopback(), 0));
  ASSERT_TRUE(listener.listen());
  // Needed before the first accept below: no client exists yet, so a blocking accept would never
  // return.
  ASSERT_TRUE(listener.setNonBlocking());
  Endpoint bound;
  ASSERT_TRUE(listener.localEndpoint(bound));
  EXPECT_EQ(bound.address, InternetAddress::loopback());
  ASSERT_GT(bound.port, 0);

  Endpoint peer;
  bool wouldBlock = false;
  EXPECT_FALSE(listener.accept(peer, wouldBlock).isOpen());
  EXPECT_TRUE(wouldBlock);

  Socket client;
  ASSERT_TRUE(client.openTcp());
  ASSERT_TRUE(client.setNonBlocking());
  ASSERT_TRUE(client.setNoDelay());
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  // Asks the kernel itself, so the test does not rest on what setNoDelay returned.
  ASSERT_EQ(::getsockopt(client.descriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_EQ(noDelay, 1);
  // The accept above left the flag true; without this reset the check after connect would prove
  // nothing.
  wouldBlock = false;
  // On loopback a non-blocking connect may finish at once or still be in progress. Both are fine,
  // but false must come with wouldBlock set.
  if (!client.connect(bound, wouldBlock)) {
    EXPECT_TRUE(wouldBlock);
  }

  ASSERT_TRUE(listener.setNonBlocking());
  Socket accepted;
  // The connection may not be ready at the first try. The bound turns a lost connection into a
  // failed assertion instead of a hang.
  for (int i = 0; i < 1000000 && !accepted.isOpen(); ++i)
    accepted = listener.accept(peer, wouldBlock);
  ASSERT_TRUE(accepted.isOpen());
  EXPECT_EQ(peer.address, InternetAddress::loopback());
  // On Linux an accepted socket does not inherit close-on-exec from its listener, so it is checked
  // separately.
  EXPECT_NE(::fcntl(accepted.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(client.checkConnectResult());

  // The non-blocking mode is not inherited from the listener on Linux either; without this call
  // the recv below would wait for data that is sent only later.
  ASSERT_TRUE(accepted.setNonBlocking());
  char buffer[16];
  wouldBlock = false;
  EXPECT_LT(accepted.recv(buffer, sizeof buffer, wouldBlock), 0);
  EXPECT_TRUE(wouldBlock);

  EXPECT_EQ(client.send("hello", 5, wouldBlock), 5);
  int32_t received = -1;
  // A negative result means nothing has arrived yet, so the loop ends on data or on 0, the peer's
  // close.
  for (int i = 0; i < 1000000 && received < 0; ++i) {
    received = accepted.recv(buffer, sizeof buffer, wouldBlock);
  }
  ASSERT_EQ(received, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  client.close();
  // Still 5 from the previous read; left so, the loop would not run at all.
  received = -1;
  for (int i = 0; i < 1000000 && received < 0; ++i) {
    received = accepted.recv(buffer, sizeof buffer, wouldBlock);
  }
  EXPECT_EQ(received, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Socket, RefusedConnectIsReportedAndLogged) {
  LogCapture log;
  // A port that was just free: nobody listens there.
  Socket probe;
  ASSERT_TRUE(probe.openTcp());
  ASSERT_TRUE(probe.bind(InternetAddress::loopback(), 0));
  Endpoint unused;
  ASSERT_TRUE(probe.localEndpoint(unused));
  probe.close();

  Socket client;
  ASSERT_TRUE(client.openTcp());
  ASSERT_TRUE(client.setNonBlocking());
  bool wouldBlock = false;
  // False covers both outcomes: refused at once, or still in progress with wouldBlock set.
  ASSERT_FALSE(client.connect(unused, wouldBlock));
  if (wouldBlock) {
    // The outcome of the attempt in progress; poll until it is known.
    for (int i = 0; i < 1000000 && client.checkConnectResult(); ++i) {
      // Drops what a poll without a failure may have logged. The poll that returns false ends the
      // loop before this line, so its error stays for the counts below.
      log.clear();
    }
  }
  EXPECT_EQ(log.errors("Error connecting socket: "), 1u);
  EXPECT_EQ(log.errors("(111)"), 1u);  // ECONNREFUSED
}

TEST(Socket, SendToAClosedPeerFailsWithoutSignal) {
  LogCapture log;
  Socket listener;
  ASSERT_TRUE(listener.openTcp());
  ASSERT_TRUE(listener.bind(InternetAddress::loopback(), 0));
  ASSERT_TRUE(listener.listen());
  Endpoint bound;
  ASSERT_TRUE(listener.localEndpoint(bound));
  Socket client;
  ASSERT_TRUE(client.openTcp());
  bool wouldBlock = false;
  // This blocking connect completes before anyone accepts, because the kernel finishes the
  // handshake for a listening socket; one thread can therefore play both sides.
  ASSERT_TRUE(client.connect(bound, wouldBlock));
  Endpoint peer;
  Socket accepted = listener.accept(peer, wouldBlock);
  ASSERT_TRUE(accepted.isOpen());
  accepted.close();
  // The first send may still be taken; later ones meet the reset or a closed
  // pipe. Without MSG_NOSIGNAL the process would die of SIGPIPE here.
  char data[1024] = {};
  int32_t result = 0;
  for (int i = 0; i < 100 && result >= 0; ++i) result = client.send(data, sizeof data, wouldBlock);
  EXPECT_LT(result, 0);
  EXPECT_FALSE(wouldBlock);
  // The loop stops at the first failing send, hence exactly one line.
  EXPECT_EQ(log.errors("Error on send: "), 1u);
}

TEST(Socket, DatagramsOverLoopbackAndOversizeOnesAreFailures) {
  LogCapture log;
  Socket receiver, sender;
  ASSERT_TRUE(receiver.openUdp());
  ASSERT_TRUE(receiver.setReuseAddress());
  ASSERT_TRUE(receiver.bind(InternetAddress::loopback(), 0));
  Endpoint bound;
  ASSERT_TRUE(receiver.localEndpoint(bound));
  ASSERT_TRUE(sender.openUdp());
  ASSERT_TRUE(sender.setBroadcast());
  bool wouldBlock = false;
  ASSERT_EQ(sender.sendTo("ping", 4, bound.address, bound.port, wouldBlock), 4);
  char buffer[8];
  Endpoint from;
  ASSERT_EQ(receiver.recvFrom(buffer, sizeof buffer, from, wouldBlock), 4);
  EXPECT_EQ(from.address, InternetAddress::loopback());
  EXPECT_EQ(std::string(buffer, 4), "ping");

  const std::string large(100, 'x');
  ASSERT_EQ(sender.sendTo(large.data(), 100, bound.address, bound.port, wouldBlock), 100);
  // Set to true beforehand to show that a real failure clears the flag.
  wouldBlock = true;
  // The 100-byte datagram does not fit the 8-byte buffer and is reported as -1, not as 8 bytes of
  // cut-off data.
  EXPECT_EQ(receiver.recvFrom(buffer, sizeof buffer, from, wouldBlock), -1);
  EXPECT_FALSE(wouldBlock);
  EXPECT_EQ(log.errors("Error on recvfrom: "), 1u);

  ASSERT_TRUE(receiver.setNonBlocking());
  // The oversize datagram was used up by the failed read, so the queue is now empty. Would-block
  // adds no log line, and the count stays at 1.
  EXPECT_EQ(receiver.recvFrom(buffer, sizeof buffer, from, wouldBlock), -1);
  EXPECT_TRUE(wouldBlock);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(Socket, SystemFailuresAreLoggedWithTheirCode) {
  LogCapture log;
  Socket a, b;
  ASSERT_TRUE(a.openTcp());
  ASSERT_TRUE(a.bind(InternetAddress::loopback(), 0));
  Endpoint bound;
  ASSERT_TRUE(a.localEndpoint(bound));
  ASSERT_TRUE(b.openTcp());
  // Neither socket has asked for address reuse, so the second bind to the same port must fail,
  // even though the first socket does not listen.
  EXPECT_FALSE(b.bind(bound.address, bound.port));
  EXPECT_EQ(log.errors("Error binding socket: "), 1u);
  EXPECT_EQ(log.errors("(98)"), 1u);  // EADDRINUSE
}

// Fills the caller's two structures and returns an item that points into them, so both must
// outlive the item. Addresses are converted with htonl because InternetAddress holds host order
// and sockaddr_in network order. The next pointer stays null for the caller to link.
ifaddrs interfaceItem(sockaddr_in& address, sockaddr_in& mask, const char* text,
                      const char* maskText, unsigned flags) {
  address = sockaddr_in{};
  mask = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(InternetAddress::fromString(text).value());
  mask.sin_family = AF_INET;
  // "255.255.255.255" parses as the none value, which is the same bits.
  mask.sin_addr.s_addr = htonl(InternetAddress::fromString(maskText).value());
  ifaddrs item{};
  item.ifa_flags = flags;
  item.ifa_addr = reinterpret_cast<sockaddr*>(&address);
  item.ifa_netmask = reinterpret_cast<sockaddr*>(&mask);
  return item;
}

TEST(Interfaces, OneEntryPerUsableAddress) {
  const unsigned up = IFF_UP | IFF_RUNNING;
  sockaddr_in a[6], m[6];
  ifaddrs items[6] = {
      interfaceItem(a[0], m[0], "192.168.1.20", "255.255.255.0", up),
      interfaceItem(a[1], m[1], "10.0.0.5", "255.255.255.255", up),  // /32: no network
      interfaceItem(a[2], m[2], "10.1.2.3", "255.0.0.0", up | IFF_BROADCAST),
      interfaceItem(a[3], m[3], "172.16.0.1", "255.255.0.0", IFF_UP),  // not running
      interfaceItem(a[4], m[4], "127.0.0.1", "255.0.0.0", up | IFF_LOOPBACK),
      interfaceItem(a[5], m[5], "10.9.9.9", "0.0.0.0", up),  // /0
  };
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ifaddrs v6item{};
  v6item.ifa_flags = up;
  v6item.ifa_addr = reinterpret_cast<sockaddr*>(&v6);
  v6item.ifa_netmask = reinterpret_cast<sockaddr*>(&v6);
  // Linked only once the array is in place, since the pointers refer to its elements. The IPv6
  // item comes last, and its null next pointer ends the list.
  for (int i = 0; i < 5; ++i) items[i].ifa_next = &items[i + 1];
  items[5].ifa_next = &v6item;

  const std::vector<InterfaceEntry> entries = interfaceEntriesFrom(items);
  const std::vector<InterfaceEntry> expected = {
      {InternetAddress(0xC0A80114u), InternetAddress(0xFFFFFF00u)},
      {InternetAddress(0x0A010203u), InternetAddress(0xFF000000u)},
      {InternetAddress(0x7F000001u), InternetAddress(0xFF000000u)},
  };
  EXPECT_EQ(entries, expected);
}

TEST(Interfaces, TheSystemListHoldsTheLoopbackNetwork) {
  const std::vector<InterfaceEntry> entries = listInterfaces();
  bool found = false;
  for (const InterfaceEntry& e : entries) {
    if (e.address == InternetAddress::loopback() && e.mask.value() == 0xFF000000u) found = true;
  }
  EXPECT_TRUE(found);
}

TEST(ByteStrings, FixedSizeFieldsAreCopiedOnlyAtTheirExactLength) {
  std::array<uint8_t, 16> id;
  id.fill(0x42);
  EXPECT_EQ(bytesToString(id), std::string(16, '\x42'));
  std::array<uint8_t, 16> out{};
  EXPECT_FALSE(stringToBytes(std::string(15, 'a'), out));
  EXPECT_FALSE(stringToBytes(std::string(17, 'a'), out));
  // The refused lengths, 15 and 17, must leave the destination untouched.
  EXPECT_EQ(out, (std::array<uint8_t, 16>{}));
  EXPECT_TRUE(stringToBytes(std::string(16, '\x42'), out));
  EXPECT_EQ(out, id);
  std::array<uint8_t, 32> key{};
  // The required length comes from the destination: 16 bytes fitted the identifier but are refused
  // for a 32-byte key.
  EXPECT_FALSE(stringToBytes(std::string(16, 'k'), key));
}

TEST(ClientId, RawTextHexAndHash) {
  ClientId id;
  for (size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(id.toHexString(), "0102030405060708090A0B0C0D0E0F10");
  // The hash is the first four bytes read big-endian: 01 02 03 04 gives 0x01020304.
  EXPECT_EQ(ClientIdHash()(id), 0x01020304u);
  ClientId parsed;
  EXPECT_TRUE(ClientId::fromByteString(id.toByteString(), parsed));
  EXPECT_EQ(parsed, id);
  EXPECT_FALSE(ClientId::fromByteString("short", parsed));
  EXPECT_TRUE(ClientId().isZero());
  EXPECT_FALSE(id.isZero());
  EXPECT_NE(ClientId::random(), ClientId::random());
}

}  // namespace
}  // namespace trellisnet
