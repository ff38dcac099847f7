// The peer listener on 127.0.0.1: it pauses accepting while the process is
// out of descriptors instead of closing and reopening, and a listener that
// could not be opened is tried again by a timer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "net/peer/peer_connection_manager.h"
#include "net/peer_harness.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_dir.h"

namespace trellisnet {
namespace {

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() : context_(loop_.loop(), dir_ / "incoming") {}
  ~ListenerTest() override {
    loop_.call([&] {
      manager_.reset();
      return 0;
    });
  }

  void makeManager(int port) {
    loop_.call([&] {
      manager_ = std::make_unique<PeerConnectionManager>(
          context_, events_,
          [](PeerConnectionManager&) { return std::make_unique<testnet::FakeControl>(); }, nullptr,
          Endpoint{InternetAddress::loopback(), port});
      manager_->startListening();
      return 0;
    });
  }
  int listeningPort() {
    return loop_.call([&] {
      Endpoint endpoint;
      return manager_->listeningEndpoint(endpoint) ? endpoint.port : -1;
    });
  }
  void advance(double seconds) {
    loop_.call([&] {
      context_.manualTimers().advance(seconds);
      return 0;
    });
  }

  LogCapture log_;
  TempDir dir_;
  LoopThread loop_;
  testnet::PeerTestContext context_;
  testnet::RecordingEvents events_;
  std::unique_ptr<PeerConnectionManager> manager_;
};

TEST_F(ListenerTest, OutOfDescriptorsTheListenerPausesAndKeepsItsSocket) {
  makeManager(0);
  const int port = listeningPort();
  ASSERT_GT(port, 0);
  // The clients' sockets exist before the descriptors run out.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // Only the log is watched while no descriptor is free: the sanitizers'
  // own checks may need one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (log_.errors("Out of file descriptors") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(loop_.call([&] { return manager_->acceptPaused(); }));
  EXPECT_EQ(listeningPort(), port);
  EXPECT_EQ(log_.errors("Out of file descriptors: accepting paused"), 1u);
  EXPECT_EQ(loop_.call([&] { return manager_->acceptedCount(); }), 0u);

  // A second later it accepts what waited in the backlog.
  advance(PeerConnectionManager::kAcceptPauseSeconds);
  EXPECT_TRUE(loop_.waitUntil([&] { return manager_->acceptedCount() == 3u; }));
  EXPECT_EQ(listeningPort(), port);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "TCP socket listening"), 1u);
  for (int fd : clients) ::close(fd);
}

TEST_F(ListenerTest, AListenerThatCouldNotBeOpenedIsTriedAgain) {
  testnet::TestSocket occupier = testnet::TestSocket::listenLoopback();
  const int port = occupier.port();
  makeManager(port);
  EXPECT_EQ(listeningPort(), -1);
  EXPECT_GE(log_.errors(), 1u);
  occupier = testnet::TestSocket();
  advance(PeerConnectionManager::kListenRetrySeconds - 0.5);
  EXPECT_EQ(listeningPort(), -1);
  advance(0.5);
  EXPECT_EQ(listeningPort(), port);
  // Stopped, it is not tried again.
  loop_.call([&] {
    manager_->stopListening();
    return 0;
  });
  advance(PeerConnectionManager::kListenRetrySeconds * 2);
  EXPECT_EQ(listeningPort(), -1);
}

}  // namespace
}  // namespace trellisnet
