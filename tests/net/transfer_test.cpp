// A long message and a file of a few MiB through a real connection over
// 127.0.0.1, read back and reassembled by the test-side codec.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "net/connection_harness.h"
#include "net/transport/message_sender.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/messages.h"

using namespace trellis::foundation;

namespace trellisnet {
namespace {

using testnet::Bytes;
using testnet::FramePeer;
using testnet::TestConnection;
using testnet::TestSocket;

constexpr int32_t kPeerLinkPacket = 65000;

std::unique_ptr<trellisproto::proto::UpdatedMetadataMessage> largeMetadata(int files) {
  auto message = std::make_unique<trellisproto::proto::UpdatedMetadataMessage>();
  message->set_database_id("DB");
  message->set_time(42);
  for (int i = 0; i < files; ++i) {
    auto* file = message->add_files();
    file->set_id(newRandomId());
    file->set_name("holiday picture number " + std::to_string(i));
    file->set_extension("jpg");
    file->set_size(static_cast<uint64_t>(i) * 1000);
    file->set_ftime(1);
    file->set_mtime(2);
    file->set_globaltime(3);
    file->set_expired(false);
    file->add_labels("Folder/Pictures/" + std::to_string(i % 17));
  }
  return message;
}

TEST(Transfer, ALongMessageAndAFileArriveWholeAndLeaveNoTemporaryFile) {
  LogCapture log;
  TempDir dir;
  const std::string incoming = dir / "incoming";
  LoopThread loop;
  testnet::FakeNetContext context(loop.loop(), incoming);
  std::unique_ptr<TestConnection> connection;
  TestSocket listener = TestSocket::listenLoopback();
  FramePeer peer;
  const int port = listener.port();

  auto message = largeMetadata(20000);
  const std::string encoded = message->SerializeAsString();
  ASSERT_GT(encoded.size(), size_t{2} << 20);
  std::string contents(size_t{3} << 20 | 12345, '\0');
  for (size_t i = 0; i < contents.size(); ++i)
    contents[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string path = dir.write("outgoing/file.bin", contents);

  loop.call([&] {
    connection = std::make_unique<TestConnection>(context, kPeerLinkPacket);
    connection->peerNonceId = peer.nonceId;
    connection->connect(InternetAddress::loopback(), port, 10.0, -1.0);
    connection->send(OutgoingMessage(ClientId::random(), trellisproto::MSG_UPDATED_METADATA,
                                     std::move(message)));
    auto order = std::make_unique<trellisproto::proto::FileTransferMessage>();
    order->set_file_id("FILE-1");
    connection->send(
        OutgoingMessage(ClientId::random(), trellisproto::MSG_FILE_TRANSFER, std::move(order)));
    connection->queueSender(
        std::make_unique<FileMessageSender>([] { return std::string("test peer"); }, path));
    return 0;
  });
  peer.socket = listener.accept();
  peer.expectedNonceId = loop.call([&] { return connection->ownNonceId; });

  // The long message: 7000 with the inner type, full 7001 parts, a 7002.
  Bytes packet = peer.receive();
  ASSERT_EQ(testnet::payloadType(packet), 7000u);
  ASSERT_EQ(packet.size(), 8u);
  EXPECT_EQ(testnet::getBigEndian(packet.data() + 4, 4), 1003u);
  std::string longData;
  for (;;) {
    packet = peer.receive();
    const uint32_t type = testnet::payloadType(packet);
    ASSERT_TRUE(type == 7001 || type == 7002) << type;
    if (type == 7001) {
      ASSERT_EQ(packet.size(), static_cast<size_t>(kPeerLinkPacket));
    }
    longData.append(packet.begin() + 4, packet.end());
    if (type == 7002) break;
  }
  EXPECT_EQ(longData, encoded);
  trellisproto::proto::UpdatedMetadataMessage parsed;
  ASSERT_TRUE(trellisproto::parseFromString(parsed, longData));
  EXPECT_EQ(parsed.files_size(), 20000);

  // The file: the transfer message, then 2002 chunks and a 2003.
  packet = peer.receive();
  ASSERT_EQ(testnet::payloadType(packet), 2001u);
  trellisproto::proto::FileTransferMessage order;
  ASSERT_TRUE(trellisproto::parseFromArray(order, packet.data() + 4, packet.size() - 4));
  EXPECT_EQ(order.file_id(), "FILE-1");
  std::string fileData;
  for (;;) {
    packet = peer.receive();
    const uint32_t type = testnet::payloadType(packet);
    ASSERT_TRUE(type == 2002 || type == 2003) << type;
    fileData.append(packet.begin() + 4, packet.end());
    if (type == 2003) break;
  }
  EXPECT_TRUE(fileData == contents);

  ASSERT_TRUE(loop.waitUntil([&] { return connection->isQuiet(); }));
  EXPECT_TRUE(!std::filesystem::exists(incoming) || std::filesystem::is_empty(incoming));
  EXPECT_EQ(log.count(TRELLIS_LOG_VERBOSE, "Finished sending file to test peer"), 1u);
  EXPECT_EQ(log.errors(), 0u);
  loop.call([&] {
    connection.reset();
    return 0;
  });
}

TEST(Transfer, ResettingALinkMidLongMessageRemovesItsTemporaryFile) {
  TempDir dir;
  const std::string incoming = dir / "incoming";
  LoopThread loop;
  testnet::FakeNetContext context(loop.loop(), incoming);
  std::unique_ptr<TestConnection> connection;
  // A message larger than both socket buffers, a small receive buffer and a
  // peer that never reads: the long message stays in the middle of its parts.
  TestSocket listener = TestSocket::listenLoopback(16, 4096);
  const int port = listener.port();
  loop.call([&] {
    connection = std::make_unique<TestConnection>(context, kPeerLinkPacket);
    connection->connect(InternetAddress::loopback(), port, 10.0, -1.0);
    connection->send(OutgoingMessage(ClientId::random(), trellisproto::MSG_UPDATED_METADATA,
                                     largeMetadata(80000)));
    return 0;
  });
  TestSocket accepted = listener.accept();
  ASSERT_TRUE(loop.waitUntil([&] { return connection->blockedWithFrameInFlight; }));
  EXPECT_FALSE(std::filesystem::is_empty(incoming));
  loop.call([&] {
    connection->close(false);
    return 0;
  });
  EXPECT_TRUE(std::filesystem::is_empty(incoming));
  loop.call([&] {
    connection.reset();
    return 0;
  });
}

}  // namespace
}  // namespace trellisnet
