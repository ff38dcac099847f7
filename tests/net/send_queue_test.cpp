// What a peer link holds in memory for its peer, and what it tells the
// events about it: held-back records, queued messages (a long message by
// what it has still to stream), frames in hand; a file stream counts only
// its packet in hand. A real link on 127.0.0.1 against a scripted peer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/peer/peer_connection.h"
#include "net/peer_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using testnet::Bytes;
using testnet::ScriptedPeer;
using testnet::TestSocket;
using testnet::typedPayload;
using trellisnet::ClientId;
using trellisnet::InternetAddress;
using trellisnet::OutgoingMessage;
using trellisnet::PeerToPeerConnection;
namespace proto = trellisproto::proto;

OutgoingMessage notifyOf(const ClientId& peer, size_t idBytes) {
  auto notify = std::make_unique<proto::NotifyUpdatedMetadataMessage>();
  notify->set_database_id(std::string(idBytes, 'D'));
  return OutgoingMessage(peer, trellisproto::MSG_NOTIFY_UPDATED_METADATA, std::move(notify));
}

OutgoingMessage fileOrder(const ClientId& peer, const std::string& path) {
  auto order = std::make_unique<proto::FileTransferMessage>();
  order->set_file_id("FILE");
  order->set_path(path);
  return OutgoingMessage(peer, trellisproto::MSG_FILE_TRANSFER, std::move(order));
}

class SendQueueTest : public ::testing::Test {
 protected:
  SendQueueTest() : context_(loop_.loop(), dir_ / "incoming") {}
  ~SendQueueTest() override {
    loop_.call([&] {
      link_.reset();
      return 0;
    });
  }

  template <typename F>
  auto onLoop(F function) {
    return loop_.call(function);
  }
  bool waitFor(const std::function<bool()>& predicate) { return loop_.waitUntil(predicate); }

  // A client-side link to the scripted peer, whose socket takes little
  // before it blocks, so that a peer that does not read stops the link soon.
  void connectLocalTo(ScriptedPeer& peer) {
    onLoop([&] {
      link_ = std::make_unique<PeerToPeerConnection>(context_, owner_, events_);
      return 0;
    });
    TestSocket listener = TestSocket::listenLoopback(16, 64 * 1024);
    const int port = listener.port();
    onLoop([&] {
      link_->connectLocal(InternetAddress::loopback(), port, peer.id);
      return 0;
    });
    peer.socket = listener.accept();
  }
  void advance(double seconds) {
    onLoop([&] {
      context_.manualTimers().advance(seconds);
      return 0;
    });
  }
  int64_t linkQueued() {
    return onLoop([&] { return link_->queuedBytes(); });
  }

  LogCapture log_;
  TempDir dir_;
  LoopThread loop_;
  testnet::PeerTestContext context_;
  testnet::RecordingLinkOwner owner_;
  testnet::RecordingEvents events_;
  std::unique_ptr<PeerToPeerConnection> link_;
};

TEST_F(SendQueueTest, HeldBackQueuedAndStreamedBytesAreCountedUntilWritten) {
  ScriptedPeer peer;
  connectLocalTo(peer);
  const std::string bigFile = dir_.write("out/big.bin", std::string(8 << 20, 'f'));
  OutgoingMessage small = notifyOf(peer.id, 100);
  OutgoingMessage large = notifyOf(peer.id, 300000);  // a long message
  const int64_t smallBytes = trellisnet::queuedRecordBytes(small);
  const int64_t largeBytes = trellisnet::queuedRecordBytes(large);
  ASSERT_EQ(smallBytes, 4 + 1 + 1 + 100);  // type, tag, length, id
  onLoop([&] {
    link_->send(std::move(small));
    link_->send(std::move(large));
    return 0;
  });
  // Before the handshake the records are held back whole.
  EXPECT_EQ(linkQueued(), smallBytes + largeBytes);
  EXPECT_EQ(events_.queuedFor(peer.id), smallBytes + largeBytes);

  // After the welcome the link writes until the peer's socket is full: the
  // 8 MiB file behind the long message adds no more than its packets in
  // hand, and what was written leaves the figure.
  const proto::WelcomeMessage welcome = peer.handshake();
  EXPECT_EQ(welcome.client_info_1(), "Desk");
  onLoop([&] {
    link_->send(fileOrder(peer.id, bigFile));
    return 0;
  });
  ASSERT_TRUE(waitFor([&] { return link_->hasPacketInFlight(); }));
  const int64_t stalled = linkQueued();
  EXPECT_GT(stalled, 0);
  EXPECT_LT(stalled, smallBytes + largeBytes + 20 * 65052);
  EXPECT_TRUE(waitFor([&] { return events_.queuedFor(peer.id) == link_->queuedBytes(); }));

  // The peer reads everything: the figure comes back to 0.
  size_t fileBytes = 0;
  for (;;) {
    const Bytes packet = peer.receive();
    const uint32_t type = testnet::payloadType(packet);
    if (type == 2002 || type == 2003) fileBytes += packet.size() - 4;
    if (type == 2003) break;
  }
  EXPECT_EQ(fileBytes, size_t{8} << 20);
  EXPECT_TRUE(waitFor([&] { return link_->queuedBytes() == 0; }));
  EXPECT_TRUE(waitFor([&] { return events_.queuesEmpty(); }));
  EXPECT_EQ(log_.errors(), 0u);
}

TEST_F(SendQueueTest, ALinkWithdrawsWhatItHoldsWhenItClosesOrGoes) {
  ScriptedPeer peer;
  connectLocalTo(peer);
  onLoop([&] {
    link_->send(notifyOf(peer.id, 1000));
    return 0;
  });
  EXPECT_GT(events_.queuedFor(peer.id), 1000);
  // Closed, the link keeps its held-back records for a restart, and they
  // still count.
  onLoop([&] {
    link_->close(false);
    return 0;
  });
  EXPECT_GT(events_.queuedFor(peer.id), 1000);
  onLoop([&] {
    link_.reset();
    return 0;
  });
  EXPECT_TRUE(events_.queuesEmpty());
}

// A far side that sends a ping every 5 s and reads nothing keeps the link
// busy without end; with more than 64 MiB queued and no byte written for
// 10 s the link goes. One that reads slowly, a little every 5 s, stays.
TEST_F(SendQueueTest, AFullQueueWithNothingWrittenFor10SecondsTearsTheLinkDown) {
  for (const bool readsSlowly : {false, true}) {
    SCOPED_TRACE(readsSlowly ? "reads slowly" : "never reads");
    ScriptedPeer peer;
    connectLocalTo(peer);
    peer.handshake();
    peer.send(testnet::welcomePayload("Far"));
    ASSERT_TRUE(waitFor([&] { return link_->welcomeReceived(); }));
    constexpr int kMessages = 1250;  // of 64,000 bytes: 80 MB
    onLoop([&] {
      for (int i = 0; i < kMessages; ++i) link_->send(notifyOf(peer.id, 64000));
      return 0;
    });
    // Written until the far side's socket is full.
    int64_t last = -1;
    for (int64_t now = linkQueued(); now != last; now = linkQueued()) {
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GT(last, PeerToPeerConnection::kStalledQueueBytes);
    if (readsSlowly) {
      for (int i = 0; i < 4; ++i) {
        advance(5.0);
        for (int frame = 0; frame < 100; ++frame) peer.receive();
        ASSERT_TRUE(waitFor([&] { return link_->queuedBytes() < last; }));
        last = linkQueued();
        EXPECT_TRUE(onLoop([&] { return link_->isActive(); })) << i;
      }
    } else {
      for (const double wait : {5.0, 4.9}) {
        advance(wait);
        peer.send(typedPayload(100));
        // The link has read it (the clock stands still, so its I/O time is now).
        ASSERT_TRUE(waitFor([&] { return link_->secondsSinceIo() == 0; }));
        EXPECT_TRUE(onLoop([&] { return link_->isActive(); })) << wait;
      }
      advance(0.1);
      EXPECT_FALSE(onLoop([&] { return link_->isActive(); }));
    }
    EXPECT_EQ(log_.errors("Nothing written of a full send queue for 10 seconds -> teardown"),
              readsSlowly ? 0u : 1u)
        << ::testing::PrintToString(log_.texts(TRELLIS_LOG_ERROR));
    onLoop([&] {
      link_.reset();
      return 0;
    });
    EXPECT_TRUE(events_.queuesEmpty());
    log_.clear();
  }
}

}  // namespace
