// The dispatch of packets a link receives after its handshake, driven
// through the link's test seam without a socket.
#include "net/peer/incoming_transfer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/peer_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace trellis::foundation;

namespace trellisnet {
namespace {

using testnet::Bytes;
using testnet::messagePayload;
using testnet::typedPayload;
namespace proto = trellisproto::proto;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds the packet only and registers nothing, so used alone it starts a stream that was not
// requested.
Bytes fileStart(const std::string& id) {
  proto::FileTransferMessage message;
  message.set_file_id(id);
  return messagePayload(2001, message);
}

// The body of a 7000 packet is just the type of the message to come, as four bytes with the
// highest first: 1003 is sent as 00 00 03 EB.
Bytes longBegin(uint32_t innerType) {
  Bytes body(4);
  testnet::putBigEndian(body.data(), innerType, 4);
  return typedPayload(7000, body);
}

// Feeds packets straight into an established link on the test thread and checks three outcomes:
// what was posted to events_, which files are left in the incoming directory, and what was logged.
// The tests do not run loop_.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : context_(loop_, dir_ / "incoming") {
    link_ = std::make_unique<PeerToPeerConnection>(context_, owner_, events_);
    // The second argument says whether the welcome has already been seen; true lets a test begin
    // with ordinary messages.
    link_->enterEstablishedForTesting(peer_, true);
  }

  // False means that the link refused the packet. Tests that go on after a refusal first put the
  // link back with enterEstablishedForTesting.
  bool feed(const Bytes& payload) { return testnet::feed(*link_, payload); }
  // The start of a file the sync engine registered for this peer, as it
  // does before it requests one.
  Bytes requestedStart(const std::string& id, int64_t size = 1 << 20) {
    // Each call allows one stream of this file of at most size bytes, 1048576 unless the test
    // gives another size.
    context_.expectFile(peer_, id, size);
    return fileStart(id);
  }
  // A link that has completed its handshake but not yet seen the welcome.
  void restartUnwelcomed() {
    link_ = std::make_unique<PeerToPeerConnection>(context_, owner_, events_);
    link_->enterEstablishedForTesting(peer_, false);
  }
  std::vector<std::string> incomingFiles() const {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code given, a directory that does not exist yields an empty list and no
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "incoming", ignored)) {
      names.push_back(entry.path().string());
    }
    return names;
  }
  // Feeds the serialised message as a long message in parts of `part`
  // bytes: 7000, 7001..., 7002 with the rest.
  bool feedLong(uint32_t innerType, const std::string& encoded, size_t part = 64996) {
    if (!feed(longBegin(innerType))) return false;
    size_t offset = 0;
    // Strictly greater, so the last packet is empty only for an empty message. 70000 bytes go as
    // 64996 in one 7001 and 5004 in the 7002; exactly 129992 go as two equal halves, one in each.
    while (encoded.size() - offset > part) {
      if (!feed(typedPayload(7001, bytesOf(encoded.substr(offset, part))))) return false;
      offset += part;
    }
    return feed(typedPayload(7002, bytesOf(encoded.substr(offset))));
  }

  LogCapture log_;
  TempDir dir_;
  NetEventLoop loop_;
  testnet::PeerTestContext context_;
  testnet::RecordingLinkOwner owner_;
  testnet::RecordingEvents events_;
  ClientId peer_ = ClientId::random();
  // Declared last and so destroyed first: the link is built on the context, owner and events
  // above.
  std::unique_ptr<PeerToPeerConnection> link_;
};

TEST_F(DispatchTest, BeforeItsWelcomeALinkAcceptsNothingElse) {
  proto::NotifyUpdatedMetadataMessage notify;
  notify.set_database_id("DB");
  const std::vector<Bytes> early = {messagePayload(1001, notify), longBegin(1001), fileStart("F"),
                                    typedPayload(2002, bytesOf("data"))};
  for (const Bytes& packet : early) {
    // A new link for each packet, so that each one meets the same state and not what the refusal
    // before it left.
    restartUnwelcomed();
    EXPECT_FALSE(feed(packet)) << testnet::payloadType(packet);
  }
  EXPECT_TRUE(events_.posted.empty());
  EXPECT_TRUE(incomingFiles().empty());
  EXPECT_EQ(log_.errors("Received message before welcome - id: 1001"), 1u);
  // The inner type is refused at the 7000 packet itself, before a spool file is made, so the
  // directory stays empty.
  EXPECT_EQ(log_.errors("Invalid long message type: 1001"), 1u);
}

TEST_F(DispatchTest, TheWelcomeIsPostedWithTheLinkFlagsAndASecondOneFails) {
  restartUnwelcomed();
  ASSERT_TRUE(feed(testnet::welcomePayload("Laptop", "Windows 11", true, true)));
  EXPECT_EQ(owner_.welcomes, 1);
  ASSERT_EQ(events_.sequence(), std::vector<std::string>{"post:1000"});
  EXPECT_EQ(events_.posted[0].peer, peer_);
  // What is posted is not the message that came in: the peer sends a WelcomeMessage, and the sync
  // side gets a SyncLayerWelcomeMessage with the flags filled in.
  const auto& welcome = events_.postedAs<proto::SyncLayerWelcomeMessage>(0);
  EXPECT_FALSE(welcome.internet());
  EXPECT_FALSE(welcome.mobile());
  EXPECT_TRUE(welcome.local_mobile());
  EXPECT_TRUE(welcome.workstation());
  EXPECT_EQ(link_->peerName(), "Laptop");

  proto::RequestUpdatedMetadataMessage request;
  request.set_database_id("DB");
  request.set_since(5);
  // The same link now takes an ordinary message, which it would have refused before the welcome.
  EXPECT_TRUE(feed(messagePayload(1002, request)));
  EXPECT_FALSE(feed(testnet::welcomePayload("Laptop")));
  // Still 1: the second welcome is refused before the owner hears of it.
  EXPECT_EQ(owner_.welcomes, 1);
  EXPECT_EQ(log_.errors("Connection not found in pending conns"), 1u);
}

TEST_F(DispatchTest, AWelcomeTheOwnerDeclinesIsNotPosted) {
  restartUnwelcomed();
  owner_.announceWelcomes = false;
  // The packet counts as handled although nothing is posted, so an owner's refusal is not a packet
  // error.
  EXPECT_TRUE(feed(testnet::welcomePayload("Laptop")));
  EXPECT_TRUE(events_.posted.empty());
}

TEST_F(DispatchTest, AWelcomeMayComeAsALongMessage) {
  restartUnwelcomed();
  proto::WelcomeMessage welcome;
  // More than the 64996 bytes of one part, so the welcome needs both a 7001 and a 7002 packet.
  welcome.set_client_info_1(std::string(70000, 'n'));
  ASSERT_TRUE(feedLong(1000, welcome.SerializeAsString()));
  EXPECT_EQ(owner_.welcomes, 1);
  EXPECT_EQ(link_->peerName(), std::string(70000, 'n'));
  // The spool file is gone once the message has been parsed from it.
  EXPECT_TRUE(incomingFiles().empty());
}

TEST_F(DispatchTest, SyncMessagesArePostedUnderTheirTypeAndABadBodyFails) {
  // Held through the common base class, because each case is a different message type.
  std::vector<std::pair<uint32_t, std::unique_ptr<google::protobuf::MessageLite>>> cases;
  auto notify = std::make_unique<proto::NotifyUpdatedMetadataMessage>();
  notify->set_database_id("DB");
  cases.emplace_back(1001, std::move(notify));
  auto request = std::make_unique<proto::RequestUpdatedMetadataMessage>();
  request->set_database_id("DB");
  request->set_since(77);
  cases.emplace_back(1002, std::move(request));
  auto metadata = std::make_unique<proto::UpdatedMetadataMessage>();
  metadata->set_database_id("DB");
  metadata->set_time(9);
  cases.emplace_back(1003, std::move(metadata));
  auto existence = std::make_unique<proto::RequestFileExistanceMessage>();
  auto* wanted = existence->add_files();
  wanted->set_file_id("A");
  wanted->set_mtime(4);
  cases.emplace_back(1100, std::move(existence));
  cases.emplace_back(1101, std::make_unique<proto::FileExistanceMessage>());
  cases.emplace_back(1102, std::make_unique<proto::RequestDownloadFilesMessage>());
  cases.emplace_back(1103, std::make_unique<proto::NotifyFinishedDownloadFilesMessage>());
  auto transfer = std::make_unique<proto::RequestFileTransferMessage>();
  transfer->set_file_id("F");
  transfer->set_mtime(8);
  cases.emplace_back(2000, std::move(transfer));

  for (const auto& [type, message] : cases) {
    SCOPED_TRACE(type);
    events_.clear();
    ASSERT_TRUE(feed(messagePayload(type, *message)));
    ASSERT_EQ(events_.posted.size(), 1u);
    EXPECT_EQ(events_.posted[0].type, static_cast<int32_t>(type));
    EXPECT_EQ(events_.posted[0].peer, peer_);
    // The base class offers no comparison of its own, so the serialised bytes are compared.
    EXPECT_EQ(events_.posted[0].message->SerializeAsString(), message->SerializeAsString());
  }
  events_.clear();
  // Both bytes have the varint continuation bit set, so the first field tag never ends and no
  // message type can parse them.
  EXPECT_FALSE(feed(typedPayload(1003, Bytes{0xFF, 0xFF})));
  EXPECT_TRUE(events_.posted.empty());
  EXPECT_EQ(log_.errors("Error parsing sync message - id: 1003"), 1u);
}

// A link that is new, or a relayed one still sending its opening packets,
// expects nothing from the other side yet.
TEST_F(DispatchTest, PacketsBeforeTheHandshakeCanStartFail) {
  proto::NotifyUpdatedMetadataMessage notify;
  notify.set_database_id("DB");
  // Never given a state, so this link has not even begun to connect.
  PeerToPeerConnection fresh(context_, owner_, events_);
  EXPECT_FALSE(testnet::feed(fresh, messagePayload(1001, notify)));
  testnet::FakeLink opening(context_, owner_, events_);
  opening.connectRelayed(peer_);
  ASSERT_EQ(opening.state(), PeerLinkState::SENDING_RELAY_TICKET);
  // Even a welcome, the one message a link without a welcome accepts, is too early here.
  EXPECT_FALSE(testnet::feed(opening, testnet::welcomePayload("Early")));
  EXPECT_EQ(log_.errors("Received packet before the handshake"), 2u);
  EXPECT_EQ(owner_.welcomes, 0);
  EXPECT_TRUE(events_.posted.empty());
}

TEST_F(DispatchTest, HandshakeGoodbyeUnknownAndShortPacketsFail) {
  // Five types that the dispatch does not take at this stage, and a packet of only two bytes. The
  // short one is logged with the same words, so six lines are expected.
  const std::vector<Bytes> packets = {typedPayload(1),    typedPayload(2),    typedPayload(3000),
                                      typedPayload(5001), typedPayload(9999), Bytes{0x00, 0x00}};
  for (const Bytes& packet : packets) {
    // Puts the link back after the refusal in the round before; otherwise the later packets would
    // not be tested on an established link.
    link_->enterEstablishedForTesting(peer_, true);
    EXPECT_FALSE(feed(packet)) << testnet::payloadType(packet);
  }
  EXPECT_EQ(log_.errors("Unknown message encountered"), packets.size());
}

TEST_F(DispatchTest, AnEmptyFileIsReportedAndSurvivesTheLinkClosing) {
  ASSERT_TRUE(feed(requestedStart("EMPTY")));
  // The file is created by the start packet, before any data has come.
  EXPECT_EQ(incomingFiles().size(), 1u);
  // 2003 ends a file and may carry its last bytes; with an empty body and no 2002 before it the
  // file has 0 bytes.
  ASSERT_TRUE(feed(typedPayload(2003)));
  ASSERT_EQ(events_.posted.size(), 1u);
  // The receipt goes out under 2001, the type of the start packet, and only once the file has
  // ended.
  EXPECT_EQ(events_.posted[0].type, 2001);
  const auto& receipt = events_.postedAs<proto::FileTransferMessage>(0);
  EXPECT_EQ(receipt.file_id(), "EMPTY");
  EXPECT_FALSE(receipt.failed());
  ASSERT_TRUE(receipt.has_path());
  EXPECT_EQ(std::filesystem::file_size(receipt.path()), 0u);
  const std::string name = std::filesystem::path(receipt.path()).filename().string();
  // 32 characters of name and the 4 of ".tmp".
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(name.substr(32), ".tmp");
  // Readable and writable by the owner alone, with no rights for group or others.
  EXPECT_EQ((std::filesystem::status(receipt.path()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Once reported, the file is no longer the link's to delete; closing removes only unfinished
  // ones.
  link_->close(false);
  EXPECT_TRUE(std::filesystem::exists(receipt.path()));
  EXPECT_EQ(log_.count(TRELLIS_LOG_VERBOSE, "Receiving file id EMPTY from"), 1u);
}

TEST_F(DispatchTest, AnAbortDeletesThePartialFileAndReportsFailure) {
  ASSERT_TRUE(feed(requestedStart("PART")));
  ASSERT_TRUE(feed(typedPayload(2002, Bytes(1000, 7))));
  // 2004 is the sender's abort. It is a valid packet, so it is handled and the link goes on, while
  // the receipt says failed and names no path.
  ASSERT_TRUE(feed(typedPayload(2004)));
  EXPECT_TRUE(incomingFiles().empty());
  ASSERT_EQ(events_.posted.size(), 1u);
  const auto& receipt = events_.postedAs<proto::FileTransferMessage>(0);
  EXPECT_EQ(receipt.file_id(), "PART");
  EXPECT_TRUE(receipt.failed());
  EXPECT_FALSE(receipt.has_path());
  EXPECT_EQ(log_.errors("File sending aborted - deleting temp file."), 1u);
}

TEST_F(DispatchTest, AnAbortWithoutATransferInProgressReportsNothing) {
  ASSERT_TRUE(feed(requestedStart("DONE")));
  ASSERT_TRUE(feed(typedPayload(2003, bytesOf("whole"))));
  ASSERT_EQ(events_.posted.size(), 1u);
  // An abort that comes after the end is accepted but has nothing to act on, so the receipt
  // already posted stays the only one.
  EXPECT_TRUE(feed(typedPayload(2004)));
  EXPECT_EQ(events_.posted.size(), 1u);
  EXPECT_FALSE(events_.postedAs<proto::FileTransferMessage>(0).failed());
}

TEST_F(DispatchTest, ANewFileDiscardsTheUnfinishedOne) {
  ASSERT_TRUE(feed(requestedStart("OLD")));
  // Taken now, because the next start replaces the path.
  const std::string old = link_->incomingForTesting().tempPath();
  ASSERT_TRUE(feed(typedPayload(2002, Bytes(10, 1))));
  ASSERT_TRUE(feed(requestedStart("NEW")));
  EXPECT_FALSE(std::filesystem::exists(old));
  ASSERT_TRUE(feed(typedPayload(2003, bytesOf("new contents"))));
  // One receipt, for NEW: the discarded file is not reported as failed.
  ASSERT_EQ(events_.posted.size(), 1u);
  const auto& receipt = events_.postedAs<proto::FileTransferMessage>(0);
  EXPECT_EQ(receipt.file_id(), "NEW");
  EXPECT_EQ(readWholeFile(receipt.path()), "new contents");
  EXPECT_EQ(
      log_.errors("New file transferred while old is still in progress. Discarding old file."), 1u);
}

TEST_F(DispatchTest, FileDataWithoutAStartFails) {
  EXPECT_FALSE(feed(typedPayload(2002, Bytes(10, 1))));
  // The refused 2002 has to be undone before 2003 can be tried on an established link.
  link_->enterEstablishedForTesting(peer_, true);
  EXPECT_FALSE(feed(typedPayload(2003)));
  EXPECT_EQ(log_.errors("Receiving file content but file is not open, ignoring"), 2u);
}

TEST_F(DispatchTest, AFailedLastWriteDeletesTheFileAndReportsFailure) {
  ASSERT_TRUE(feed(requestedStart("BIG")));
  // These 100 bytes fit under the limit of 150; the 100 in the last packet would make 200.
  ASSERT_TRUE(feed(typedPayload(2002, Bytes(100, 1))));
  // Writes beyond 150 bytes fail with EFBIG (the signal is ignored).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  rlimit limited = saved;
  limited.rlim_cur = 150;
  ::setrlimit(RLIMIT_FSIZE, &limited);
  // The result is kept and checked later, so that the limit is lifted before anything else writes
  // to a file.
  const bool handled = feed(typedPayload(2003, Bytes(100, 2)));
  ::setrlimit(RLIMIT_FSIZE, &saved);

  // A failed write on this side is no fault of the peer: the packet is handled and the failure
  // goes into the receipt. Data beyond the registered size, in contrast, makes feed return false.
  EXPECT_TRUE(handled);
  EXPECT_TRUE(incomingFiles().empty());
  ASSERT_EQ(events_.posted.size(), 1u);
  const auto& receipt = events_.postedAs<proto::FileTransferMessage>(0);
  EXPECT_EQ(receipt.file_id(), "BIG");
  EXPECT_TRUE(receipt.failed());
  EXPECT_FALSE(receipt.has_path());
}

TEST_F(DispatchTest, ALongMetadataMessageIsPostedAsIfWholeAndLeavesNoFile) {
  proto::UpdatedMetadataMessage metadata;
  metadata.set_database_id("DB");
  metadata.set_time(1234);
  for (int i = 0; i < 5000; ++i) {
    auto* file = metadata.add_files();
    file->set_id(newRandomId());
    file->set_name("file " + std::to_string(i));
    file->set_extension("txt");
    file->set_size(i);
    file->set_ftime(1);
    file->set_mtime(2);
    file->set_globaltime(3);
    file->set_expired(false);
  }
  const std::string encoded = metadata.SerializeAsString();
  // More than three full parts, so at least three 7001 packets come before the final 7002.
  ASSERT_GT(encoded.size(), 3 * 64996u);
  ASSERT_TRUE(feedLong(1003, encoded));
  ASSERT_EQ(events_.posted.size(), 1u);
  EXPECT_EQ(events_.posted[0].type, 1003);
  EXPECT_EQ(events_.posted[0].message->SerializeAsString(), encoded);
  EXPECT_TRUE(incomingFiles().empty());
}

TEST_F(DispatchTest, APlainPacketAmidALongMessageParsesItsOwnBody) {
  proto::NotifyUpdatedMetadataMessage notify;
  notify.set_database_id("LONG");
  const std::string encoded = notify.SerializeAsString();
  proto::RequestUpdatedMetadataMessage request;
  request.set_database_id("DB");
  request.set_since(3);
  ASSERT_TRUE(feed(longBegin(1001)));
  // Cuts the message after three bytes, so neither part can be parsed alone.
  ASSERT_TRUE(feed(typedPayload(7001, bytesOf(encoded.substr(0, 3)))));
  ASSERT_TRUE(feed(messagePayload(1002, request)));
  ASSERT_TRUE(feed(typedPayload(7002, bytesOf(encoded.substr(3)))));
  ASSERT_EQ(events_.posted.size(), 2u);
  // The plain message is complete first and so is posted first; the long one follows with its
  // 7002, its spool untouched by the packet between.
  EXPECT_EQ(events_.posted[0].type, 1002);
  EXPECT_EQ(events_.postedAs<proto::RequestUpdatedMetadataMessage>(0).since(), 3u);
  EXPECT_EQ(events_.postedAs<proto::NotifyUpdatedMetadataMessage>(1).database_id(), "LONG");
}

TEST_F(DispatchTest, LongMessagesOfUnfitTypesOrShapesFail) {
  // An inner type of three bytes where four are needed, then four inner types that may not come as
  // long messages, then data and an end with no long message begun.
  const std::vector<Bytes> refused = {typedPayload(7000, Bytes{0, 0, 3}),
                                      longBegin(7002),
                                      longBegin(7000),
                                      longBegin(2002),
                                      longBegin(3000),
                                      typedPayload(7001, bytesOf("x")),
                                      typedPayload(7002)};
  for (const Bytes& packet : refused) {
    link_->enterEstablishedForTesting(peer_, true);
    EXPECT_FALSE(feed(packet));
  }
  EXPECT_TRUE(incomingFiles().empty());
  EXPECT_EQ(log_.errors("Could not get id of long message (too short)"), 1u);
  EXPECT_EQ(log_.errors("Invalid long message type: 7002"), 1u);
  EXPECT_EQ(log_.errors("Receiving long message but file is not open, ignoring"), 2u);
}

TEST_F(DispatchTest, ASpoolPastTheParseLimitFailsAndIsDeleted) {
  ASSERT_TRUE(feed(longBegin(1003)));
  // Long messages have a spool file and path of their own, apart from tempPath() of a file
  // transfer.
  const std::string path = link_->incomingForTesting().longTempPath();
  const Bytes part = typedPayload(7001, Bytes(64996, 0x08));
  // Rounded down, so this many parts fit and one more does not. With a limit of 200000 it would be
  // 3 parts, 194988 bytes, and the fourth would make 259984.
  const uint64_t fitting = trellisproto::kMaxParseBytes / 64996;
  for (uint64_t i = 0; i < fitting; ++i) ASSERT_TRUE(feed(part));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(feed(part));
  // Deleted by the failing packet itself, without waiting for the link to close.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(events_.posted.empty());
  EXPECT_EQ(log_.errors("Long message too large - discarding"), 1u);
}

// A stream has no limit of its own: only a file registered for this peer
// is received, and no more of it than the size registered.
TEST_F(DispatchTest, OnlyARegisteredFileIsReceivedAndNoMoreThanItsSize) {
  // Exactly the size registered is fine, in any packets.
  ASSERT_TRUE(feed(requestedStart("EXACT", 12)));
  // 8 bytes here and 4 in the last packet make exactly the 12 registered.
  ASSERT_TRUE(feed(typedPayload(2002, Bytes(8, 1))));
  ASSERT_TRUE(feed(typedPayload(2003, Bytes(4, 2))));
  ASSERT_EQ(events_.posted.size(), 1u);
  EXPECT_FALSE(events_.postedAs<proto::FileTransferMessage>(0).failed());

  // The registration is used up by its stream: another is skipped.
  ASSERT_TRUE(feed(fileStart("EXACT")));
  // The data is taken without an error though no file is open, because the stream is being
  // skipped; the count of receipts stays at 1.
  ASSERT_TRUE(feed(typedPayload(2003, Bytes(12, 2))));
  EXPECT_EQ(log_.errors("was not requested"), 1u);
  EXPECT_EQ(events_.posted.size(), 1u);

  // A byte more, in a data packet or in the last one, fails the packet and
  // deletes the file; no receipt is posted.
  for (const uint16_t type : {2002, 2003}) {
    link_->enterEstablishedForTesting(peer_, true);
    ASSERT_TRUE(feed(requestedStart("LONG", 12)));
    ASSERT_TRUE(feed(typedPayload(2002, Bytes(8, 1))));
    // Read before the failing packet, while the link still has the partial file open.
    const std::string partial = link_->incomingForTesting().tempPath();
    // 8 and 5 make 13, one more than the 12 registered.
    EXPECT_FALSE(feed(typedPayload(type, Bytes(5, 2)))) << type;
    EXPECT_FALSE(std::filesystem::exists(partial)) << type;
  }
  EXPECT_EQ(log_.errors("File id LONG from"), 2u);
  EXPECT_EQ(log_.errors("is larger than the 12 bytes requested"), 2u);
  EXPECT_EQ(events_.posted.size(), 1u);

  // Two requests of one file allow two streams.
  link_->enterEstablishedForTesting(peer_, true);
  // Registrations of the same file add up and do not replace each other; each start uses one.
  context_.expectFile(peer_, "TWICE", 1);
  context_.expectFile(peer_, "TWICE", 1);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(feed(fileStart("TWICE")));
    ASSERT_TRUE(feed(typedPayload(2003, Bytes(1, 3))));
  }
  EXPECT_EQ(events_.posted.size(), 3u);
  // None is left, not even for LONG: a stream that failed has used up its registration too.
  EXPECT_EQ(context_.expectedFiles(), 0u);
}

// A large file is written out range by range while it arrives (its blocks
// reserved at the start, its written pages let go): what is reported is
// exactly the bytes that came, the size of the file that many, and a file
// cut short keeps only what arrived.
TEST_F(DispatchTest, ALargeFileIsReceivedWholeWhileItIsWrittenOut) {
  constexpr int kPackets = 400;  // about 26 MB, over three write-out ranges
  constexpr size_t kPacket = 64996;
  // 400 packets of 64996 bytes are 25998400 bytes, computed in 64 bits.
  const int64_t size = int64_t{kPackets} * static_cast<int64_t>(kPacket);
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "cut short");
    events_.posted.clear();
    ASSERT_TRUE(feed(requestedStart("LARGE", size)));
    // The second round registers the full size but sends 200 packets, 12999200 bytes, and then
    // ends normally. Less than the size registered is no failure.
    const int packets = whole ? kPackets : kPackets / 2;
    for (int i = 0; i < packets; ++i) {
      // Each packet has its own fill byte. As 7 is odd, the values repeat only after 256 packets,
      // so a lost or swapped neighbour shows up when the file is read back.
      const Bytes body(kPacket, static_cast<uint8_t>(i * 7 + 1));
      ASSERT_TRUE(feed(typedPayload(i + 1 < packets ? 2002 : 2003, body))) << i;
    }
    ASSERT_EQ(events_.posted.size(), 1u);
    const auto& receipt = events_.postedAs<proto::FileTransferMessage>(0);
    EXPECT_FALSE(receipt.failed());
    // Space reserved at the start must not show in the size when fewer bytes came.
    EXPECT_EQ(std::filesystem::file_size(receipt.path()),
              static_cast<uintmax_t>(packets) * kPacket);
    std::ifstream in(receipt.path(), std::ios::binary);
    std::vector<char> packet(kPacket);
    for (int i = 0; i < packets; ++i) {
      ASSERT_TRUE(in.read(packet.data(), static_cast<std::streamsize>(kPacket))) << i;
      // The count equals the packet size only if every byte is the right one.
      ASSERT_EQ(std::count(packet.begin(), packet.end(), static_cast<char>(i * 7 + 1)),
                static_cast<std::ptrdiff_t>(kPacket))
          << i;
    }
    // Nothing may follow the last packet's bytes.
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
    // A reported file is left to the receiver, so the test deletes it.
    std::filesystem::remove(receipt.path());
  }
}

// A stream nobody registered (another peer's registration does not count)
// is skipped whole: nothing is written or posted, and the link goes on. A
// peer that handles a request after the link it came on was replaced
// streams the answer on the new link, before the answers to the requests
// made again there.
TEST_F(DispatchTest, AStreamThatWasNotRequestedIsSkippedAndTheLinkGoesOn) {
  context_.expectFile(ClientId::random(), "OTHER", 100);  // another peer's
  // A skipped stream may finish with an end or with an abort; both must also end the skipping.
  for (const uint16_t end : {2003, 2004}) {
    ASSERT_TRUE(feed(fileStart("OTHER"))) << end;
    // No path means that no temp file was opened for this stream.
    EXPECT_TRUE(link_->incomingForTesting().tempPath().empty());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(feed(typedPayload(2002, Bytes(60000, 1)))) << end;
    // The end carries 10 last bytes, which are skipped too; the abort carries none.
    ASSERT_TRUE(feed(typedPayload(end, Bytes(end == 2003 ? 10 : 0, 2)))) << end;
  }
  EXPECT_EQ(log_.errors("File id OTHER from"), 2u);
  EXPECT_EQ(log_.errors("was not requested"), 2u);
  EXPECT_TRUE(incomingFiles().empty());
  EXPECT_TRUE(events_.posted.empty());
  // The other peer's registration is neither used nor removed by these streams.
  EXPECT_EQ(context_.expectedFiles(), 1u);

  // Data after the skipped stream's end has no file again.
  EXPECT_FALSE(feed(typedPayload(2002, Bytes(1, 1))));
  // The data packet above was refused, so the link is put back before the next case.
  link_->enterEstablishedForTesting(peer_, true);

  // A registered stream right after a skipped one is received whole.
  ASSERT_TRUE(feed(fileStart("STALE")));
  // STALE gets no end packet, so the start of WANTED alone has to finish the skipping.
  ASSERT_TRUE(feed(typedPayload(2002, Bytes(100, 1))));
  ASSERT_TRUE(feed(requestedStart("WANTED", 6)));
  ASSERT_TRUE(feed(typedPayload(2003, bytesOf("wanted"))));
  ASSERT_EQ(events_.posted.size(), 1u);
  const auto& receipt = events_.postedAs<proto::FileTransferMessage>(0);
  EXPECT_EQ(receipt.file_id(), "WANTED");
  EXPECT_FALSE(receipt.failed());
  // None of the 100 bytes of STALE may have found their way into this file.
  EXPECT_EQ(readWholeFile(receipt.path()), "wanted");
}

TEST_F(DispatchTest, ClosingTheLinkDeletesWhatIsUnfinished) {
  ASSERT_TRUE(feed(requestedStart("F")));
  ASSERT_TRUE(feed(typedPayload(2002, Bytes(10, 1))));
  ASSERT_TRUE(feed(longBegin(1003)));
  // The partial file and the spool of the long message exist side by side in one directory.
  ASSERT_EQ(incomingFiles().size(), 2u);
  link_->close(false);
  EXPECT_TRUE(incomingFiles().empty());
  // Unlike an abort from the peer, closing the link posts no failed receipt for the file.
  EXPECT_TRUE(events_.posted.empty());
}

}  // namespace
}  // namespace trellisnet
