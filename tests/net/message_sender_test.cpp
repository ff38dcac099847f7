/*
 * Checks how message senders split their content into packets, using temporary directories and
 * captured log lines. The table-driven cases hand a message or a file to a new sender, let drain()
 * call fillPacket() until the sender reports its end, then compare packet types and sizes and join
 * the data again. A sender remembers its position between calls, so a new case needs a new sender.
 * SENT_MORE means the buffer holds a packet and more follow, SENT_LAST that it holds the final
 * one, NOTHING_SENT that there is no packet to read.
 */
#include "net/transport/message_sender.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/files.h"
#include "net/transport/temp_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "trellisproto/messages.h"

using namespace trellis::foundation;

namespace trellisnet {
namespace {

using Bytes = std::vector<uint8_t>;

// Four of these bytes hold the packet type, leaving 64996 for data. The sizes in the tables below
// are built around that number.
constexpr size_t kPeerLinkPacket = 65000;

// An UpdatedMetadataMessage whose encoding is exactly `size` bytes (12 or
// more): a fixed64 time (9 bytes) and a database id whose length is chosen to
// make up the rest (1 key byte, the length varint, the text).
std::unique_ptr<trellisproto::proto::UpdatedMetadataMessage> messageOfSize(size_t size) {
  auto message = std::make_unique<trellisproto::proto::UpdatedMetadataMessage>();
  message->set_time(0x0102030405060708ull);
  // Starts from the longest text imaginable and shrinks it until its length varint fits too. For
  // size 100000 it starts at 99990 and stops at 99987, because 10 + 99987 + 3 = 100000.
  size_t text = size - 10;
  while (text > 0 && 10 + text + (text < 128 ? 1 : text < 16384 ? 2 : 3) > size) --text;
  std::string id(text, 'a');
  for (size_t i = 0; i < text; ++i) id[i] = static_cast<char>('a' + (i * 7) % 26);
  message->set_database_id(id);
  // Not every total can be reached where the varint grows: 127 letters give 138 bytes and 128
  // letters give 140. This check reports a size that was missed.
  EXPECT_EQ(message->ByteSizeLong(), size);
  return message;
}

struct Packet {
  uint32_t type;
  Bytes data;  // after the type
};

// Fills until the sender is finished, recording each packet.
std::vector<Packet> drain(MessageSender& sender, size_t capacity,
                          MessageSendStatus* last = nullptr) {
  PlaintextBuffer buffer(capacity);
  std::vector<Packet> packets;
  // The bound turns a sender that never finishes into a failed comparison instead of a hang.
  for (int i = 0; i < 100000; ++i) {
    const MessageSendStatus status = sender.fillPacket(buffer);
    // Stored before either break, so the caller also learns of a closing NOTHING_SENT.
    if (last != nullptr) *last = status;
    if (status == MessageSendStatus::NOTHING_SENT) break;
    EXPECT_GE(buffer.length, 4);
    EXPECT_LE(static_cast<size_t>(buffer.length), capacity);
    // The data is copied because the next fillPacket() call reuses the same buffer.
    packets.push_back({readBigEndian32(buffer.payload()),
                       Bytes(buffer.payload() + 4, buffer.payload() + buffer.length)});
    if (status == MessageSendStatus::SENT_LAST) break;
  }
  return packets;
}

// A directory that was never created counts as empty, as a sender may not have needed one. If the
// listing fails, is_empty() returns false and the caller's expectation fails.
bool directoryIsEmpty(const std::string& path) {
  std::error_code error;
  return !std::filesystem::exists(path) || std::filesystem::is_empty(path, error);
}

// The random peer matters to the move test, which expects a moved-from record to have a zero peer.
OutgoingMessage record(std::unique_ptr<google::protobuf::MessageLite> message) {
  return OutgoingMessage(ClientId::random(), trellisproto::MSG_UPDATED_METADATA,
                         std::move(message));
}

TEST(ProtobufMessageSender, OneOrManyPacketsByTheMessageSize) {
  TempDir dir;
  const std::string incoming = dir / "incoming";
  struct Case {
    size_t size;
    std::vector<std::pair<uint32_t, size_t>> packets;  // type, payload length
  };
  // A long message opens with type 7000, carries full chunks as 7001 and ends with 7002. For
  // 100000 bytes, the first chunk takes 64996 and the last packet holds the other 35004 plus 4
  // type bytes, 35008 in all.
  const Case cases[] = {
      {64995, {{1003, 64999}}},
      // Would fill the payload exactly: goes the long way, with an empty end.
      {64996, {{7000, 8}, {7001, 65000}, {7002, 4}}},
      {100000, {{7000, 8}, {7001, 65000}, {7002, 35008}}},
      {64996 * 2 + 1, {{7000, 8}, {7001, 65000}, {7001, 65000}, {7002, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto message = messageOfSize(c.size);
    const std::string encoded = message->SerializeAsString();
    ProtobufMessageSender sender(record(std::move(message)), incoming);
    const std::vector<Packet> packets = drain(sender, kPeerLinkPacket);
    ASSERT_EQ(packets.size(), c.packets.size());
    std::string data;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].type, c.packets[i].first) << i;
      EXPECT_EQ(packets[i].data.size() + 4, c.packets[i].second) << i;
      // The first packet of a long message carries the message's own type (1003) instead of
      // content, so joining starts at the second.
      if (i > 0) data.append(packets[i].data.begin(), packets[i].data.end());
    }
    if (packets.size() == 1) {
      EXPECT_EQ(std::string(packets[0].data.begin(), packets[0].data.end()), encoded);
    } else {
      EXPECT_EQ(readBigEndian32(packets[0].data.data()), 1003u);
      EXPECT_EQ(data, encoded);
    }
    EXPECT_TRUE(sender.tempPath().empty());
    EXPECT_TRUE(directoryIsEmpty(incoming));
  }
}

TEST(ProtobufMessageSender, ALongMessageStoppedEarlyLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string incoming = dir / "incoming";
  // Declared outside the block so that the path can still be checked after the sender is
  // destroyed.
  std::string path;
  {
    ProtobufMessageSender sender(record(messageOfSize(200000)), incoming);
    PlaintextBuffer buffer(kPeerLinkPacket);
    EXPECT_EQ(sender.fillPacket(buffer), MessageSendStatus::SENT_MORE);
    path = sender.tempPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(parentDirectory(path), incoming);
    // One slash, 32 name characters and the four of ".tmp".
    EXPECT_EQ(path.size(), incoming.size() + 1 + 32 + 4);
    EXPECT_TRUE(isRegularFile(path));
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // 200000 bytes need four data packets, so the sender is still unfinished when the block ends
    // and its destructor has to delete the file.
    EXPECT_EQ(sender.fillPacket(buffer), MessageSendStatus::SENT_MORE);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(directoryIsEmpty(incoming));
}

TEST(ProtobufMessageSender, ALongMessageWithoutAnIncomingDirectoryIsDropped) {
  LogCapture log;
  TempDir dir;
  const std::string blocker = dir.write("file", "not a directory");
  // The parent of the requested directory is a regular file, so the directory cannot be created.
  // 70000 bytes exceed one packet and therefore need the temporary file.
  ProtobufMessageSender sender(record(messageOfSize(70000)), blocker + "/incoming");
  PlaintextBuffer buffer(kPeerLinkPacket);
  EXPECT_EQ(sender.fillPacket(buffer), MessageSendStatus::NOTHING_SENT);
  // A small message on the same sender kind needs no directory.
  ProtobufMessageSender small(record(messageOfSize(100)), blocker + "/incoming");
  EXPECT_EQ(small.fillPacket(buffer), MessageSendStatus::SENT_LAST);
  EXPECT_EQ(buffer.length, 104);
}

TEST(ProtobufMessageSender, TheMovedRecordIsLeftEmpty) {
  OutgoingMessage source = record(messageOfSize(50));
  ProtobufMessageSender sender(std::move(source), "");
  EXPECT_TRUE(source.empty());
  EXPECT_TRUE(source.peer.isZero());
  EXPECT_EQ(source.type, trellisproto::kNoMessageType);
  OutgoingMessage target = record(messageOfSize(60));
  OutgoingMessage other = record(messageOfSize(70));
  // Move assignment must replace the 60-byte message the target already held, and empty its source
  // just as move construction does.
  target = std::move(other);
  EXPECT_EQ(target.message->ByteSizeLong(), 70u);
  EXPECT_TRUE(other.empty());
}

class FileSenderTest : public ::testing::Test {
 protected:
  // `last` receives the final status seen by drain(), not that of the extra call below.
  std::vector<Packet> send(const std::string& path, MessageSendStatus* last = nullptr) {
    FileMessageSender sender([] { return std::string("Peer A"); }, path);
    std::vector<Packet> packets = drain(sender, kPeerLinkPacket, last);
    // Once finished, it has nothing more.
    PlaintextBuffer buffer(kPeerLinkPacket);
    EXPECT_EQ(sender.fillPacket(buffer), MessageSendStatus::NOTHING_SENT);
    return packets;
  }
  LogCapture log_;
  TempDir dir_;
};

TEST_F(FileSenderTest, StreamsTheFileInFullChunksThenTheRest) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint32_t, size_t>> packets;  // type, data bytes
  };
  // A full chunk goes out as 2002 even when it reaches the end of the file, so 64996 bytes are
  // followed by an empty 2003. Sizes here leave out the 4 type bytes, unlike the message table
  // above.
  const Case cases[] = {
      {0, {{2003, 0}}},
      {10, {{2003, 10}}},
      {64996, {{2002, 64996}, {2003, 0}}},
      {64997, {{2002, 64996}, {2003, 1}}},
      {3 * 64996 + 5, {{2002, 64996}, {2002, 64996}, {2002, 64996}, {2003, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string contents(c.size, '\0');
    // The pattern repeats every 256 bytes, and 64996 is not a multiple of 256, so swapped or
    // repeated full chunks would change the joined contents.
    for (size_t i = 0; i < c.size; ++i) contents[i] = static_cast<char>(i * 131 + 7);
    const std::string path = dir_.write("file-" + std::to_string(c.size), contents);
    // Cleared for each size, since the log lines are expected exactly once per file.
    log_.clear();
    const std::vector<Packet> packets = send(path);
    ASSERT_EQ(packets.size(), c.packets.size());
    std::string received;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].type, c.packets[i].first);
      EXPECT_EQ(packets[i].data.size(), c.packets[i].second);
      received.append(packets[i].data.begin(), packets[i].data.end());
    }
    EXPECT_EQ(received, contents);
    EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Started sending file (size: " +
                                                  std::to_string(c.size) + " bytes) to Peer A"),
              1u);
    EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Finished sending file to Peer A"), 1u);
    EXPECT_EQ(log_.errors(), 0u);
  }
}

TEST_F(FileSenderTest, AMissingFileIsOneAbortPacket) {
  MessageSendStatus last;
  const std::vector<Packet> packets = send(dir_ / "missing", &last);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].type, 2004u);
  EXPECT_TRUE(packets[0].data.empty());
  // The abort is itself a packet to transmit, hence SENT_LAST and not NOTHING_SENT.
  EXPECT_EQ(last, MessageSendStatus::SENT_LAST);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Started sending file (size: 0 bytes) to Peer A"), 1u);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Aborted sending file to Peer A"), 1u);
}

TEST_F(FileSenderTest, AFailedReadAborts) {
  // A directory opens for reading but every read fails.
  const std::vector<Packet> packets = send(dir_.path());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].type, 2004u);
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Aborted sending file to Peer A"), 1u);
}

TEST(FunctionMessageSender, RunsItsFunctionAndAnEmptyOneThrows) {
  PlaintextBuffer buffer(16);
  FunctionMessageSender sender([](PlaintextBuffer& b) {
    b.length = 4;
    return MessageSendStatus::SENT_MORE;
  });
  EXPECT_EQ(sender.fillPacket(buffer), MessageSendStatus::SENT_MORE);
  EXPECT_EQ(buffer.length, 4);
  // Braces are needed: with parentheses this line would declare a function. Building a sender from
  // an empty function succeeds, and only the call throws.
  FunctionMessageSender empty{FunctionMessageSender::Function()};
  EXPECT_THROW(empty.fillPacket(buffer), std::bad_function_call);
}

TEST(TempPaths, UniqueNamesInTheDirectory) {
  const std::string a = makeUniqueTempPath("/tmp/in", "", ".tmp");
  // The trailing slash must not be doubled, and the prefix goes before the unique part.
  const std::string b = makeUniqueTempPath("/tmp/in/", "x-", ".tmp");
  EXPECT_EQ(a.substr(0, 8), "/tmp/in/");
  EXPECT_EQ(a.size(), 8u + 32 + 4);
  EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
  EXPECT_EQ(b.substr(0, 10), "/tmp/in/x-");
  EXPECT_NE(a, makeUniqueTempPath("/tmp/in", "", ".tmp"));
}

}  // namespace
}  // namespace trellisnet
