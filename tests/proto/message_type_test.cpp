// The message type codes, the code in front of a body, and which class
// travels under each code.
#include "trellisproto/message_type.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "proto/wire_bytes.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/message_factory.h"
#include "trellisproto/messages.h"

namespace {

using namespace trellisproto;
namespace pb = trellisproto::proto;

// Pins the numeric message codes, their names, their categories and the protobuf class behind them
// against values written out by hand. One table drives the checks of known codes, and a separate
// list covers gaps between them. Classes are compared as names, through a helper that turns a null
// message into "(none)". The remaining tests work on raw bytes: a four-byte big-endian code, then
// the protobuf body, written and read in strings and in buffers of exact size. Changing a code or
// its class therefore needs a matching change here.
struct CodeCase {
  MessageType type;
  // The number is spelled out beside the enumerator so that renumbering the enumerator fails the
  // test instead of silently changing what goes over the wire.
  int32_t code;
  const char* name;
  const char* wireClass;       // null: no protobuf body on the wire
  const char* inProcessClass;  // null: never handed between layers
};

// The class does not identify the code: 5002, 5003, 5005 and 5006 share ConnectedClientsMessage,
// and 8107 and 8108 share AuthClientSigninRequest. Nor does the code alone identify the class:
// 1000 is WelcomeMessage on the wire but SyncLayerWelcomeMessage in process, and 3000 has a class
// only in process. This is why a row holds two class columns.
const CodeCase kCodes[] = {
    {MSG_PEER_TO_PEER_INIT_HANDSHAKE, 1, "MSG_PEER_TO_PEER_INIT_HANDSHAKE",
     "PeerToPeerInitHandshake", nullptr},
    {MSG_PEER_TO_PEER_CONFIRM_HANDSHAKE, 2, "MSG_PEER_TO_PEER_CONFIRM_HANDSHAKE",
     "PeerToPeerConfirmHandshake", nullptr},
    {MSG_PING, 100, "MSG_PING", nullptr, nullptr},
    {MSG_PONG, 101, "MSG_PONG", nullptr, nullptr},
    {MSG_WELCOME, 1000, "MSG_WELCOME", "WelcomeMessage", "SyncLayerWelcomeMessage"},
    {MSG_NOTIFY_UPDATED_METADATA, 1001, "MSG_NOTIFY_UPDATED_METADATA",
     "NotifyUpdatedMetadataMessage", "NotifyUpdatedMetadataMessage"},
    {MSG_REQUEST_UPDATED_METADATA, 1002, "MSG_REQUEST_UPDATED_METADATA",
     "RequestUpdatedMetadataMessage", "RequestUpdatedMetadataMessage"},
    {MSG_UPDATED_METADATA, 1003, "MSG_UPDATED_METADATA", "UpdatedMetadataMessage",
     "UpdatedMetadataMessage"},
    {MSG_REQUEST_FILE_EXISTANCE, 1100, "MSG_REQUEST_FILE_EXISTANCE", "RequestFileExistanceMessage",
     "RequestFileExistanceMessage"},
    {MSG_FILE_EXISTANCE, 1101, "MSG_FILE_EXISTANCE", "FileExistanceMessage",
     "FileExistanceMessage"},
    {MSG_REQUEST_DOWNLOAD_FILES, 1102, "MSG_REQUEST_DOWNLOAD_FILES", "RequestDownloadFilesMessage",
     "RequestDownloadFilesMessage"},
    {MSG_NOTIFY_FINISHED_DOWNLOAD_FILES, 1103, "MSG_NOTIFY_FINISHED_DOWNLOAD_FILES",
     "NotifyFinishedDownloadFilesMessage", "NotifyFinishedDownloadFilesMessage"},
    {MSG_REQUEST_FILE_TRANSFER, 2000, "MSG_REQUEST_FILE_TRANSFER", "RequestFileTransferMessage",
     "RequestFileTransferMessage"},
    {MSG_FILE_TRANSFER, 2001, "MSG_FILE_TRANSFER", "FileTransferMessage", "FileTransferMessage"},
    {MSG_FILE_TRANSFER_DATA, 2002, "MSG_FILE_TRANSFER_DATA", nullptr, nullptr},
    {MSG_FILE_TRANSFER_END, 2003, "MSG_FILE_TRANSFER_END", nullptr, nullptr},
    {MSG_FILE_TRANSFER_ABORT, 2004, "MSG_FILE_TRANSFER_ABORT", nullptr, nullptr},
    {MSG_SYNC_LAYER_GOODBYE, 3000, "MSG_SYNC_LAYER_GOODBYE", nullptr, "SyncLayerGoodbyeMessage"},
    {MSG_SYNC_LAYER_QUEUE_WRITTEN, 3001, "MSG_SYNC_LAYER_QUEUE_WRITTEN", nullptr, nullptr},
    {MSG_SLAVE_CONNECTION_TICKET, 5001, "MSG_SLAVE_CONNECTION_TICKET", "SlaveConnectionTicket",
     nullptr},
    {MSG_CLIENTS_CONNECTED, 5002, "MSG_CLIENTS_CONNECTED", "ConnectedClientsMessage", nullptr},
    {MSG_CLIENTS_CONNECTED_ALT, 5003, "MSG_CLIENTS_CONNECTED_ALT", "ConnectedClientsMessage",
     nullptr},
    {MSG_SLAVE_CONNECTION_REQUEST, 5004, "MSG_SLAVE_CONNECTION_REQUEST", "SlaveConnectionRequest",
     nullptr},
    {MSG_CLIENTS_DISCONNECTED, 5005, "MSG_CLIENTS_DISCONNECTED", "ConnectedClientsMessage",
     nullptr},
    {MSG_RELAY_CONNECTION_REQUEST, 5006, "MSG_RELAY_CONNECTION_REQUEST", "ConnectedClientsMessage",
     nullptr},
    {MSG_USER_ACTIVE, 5007, "MSG_USER_ACTIVE", "EmptyMessage", nullptr},
    {MSG_LONG_MESSAGE_BEGIN, 7000, "MSG_LONG_MESSAGE_BEGIN", nullptr, nullptr},
    {MSG_LONG_MESSAGE_PART, 7001, "MSG_LONG_MESSAGE_PART", nullptr, nullptr},
    {MSG_LONG_MESSAGE_END, 7002, "MSG_LONG_MESSAGE_END", nullptr, nullptr},
    {MSG_AUTH_SERVER_CHALLENGE, 8001, "MSG_AUTH_SERVER_CHALLENGE", "AuthServerChallengeMessage",
     nullptr},
    {MSG_AUTH_SERVER_SIGNUP_RESPONSE, 8002, "MSG_AUTH_SERVER_SIGNUP_RESPONSE",
     "AuthServerSignupResponse", nullptr},
    {MSG_AUTH_SERVER_SIGNUP_FAILED, 8003, "MSG_AUTH_SERVER_SIGNUP_FAILED", "AuthServerSignupFailed",
     nullptr},
    {MSG_AUTH_SERVER_SIGNIN_RESPONSE, 8004, "MSG_AUTH_SERVER_SIGNIN_RESPONSE",
     "AuthServerSigninResponse", nullptr},
    {MSG_AUTH_SERVER_SIGNIN_FAILED, 8005, "MSG_AUTH_SERVER_SIGNIN_FAILED", "AuthServerSigninFailed",
     nullptr},
    {MSG_AUTH_SERVER_PROTOCOL_MISMATCH, 8006, "MSG_AUTH_SERVER_PROTOCOL_MISMATCH", nullptr,
     nullptr},
    {MSG_AUTH_CLIENT_INIT_HANDSHAKE, 8105, "MSG_AUTH_CLIENT_INIT_HANDSHAKE",
     "AuthClientInitHandshakeMessage", nullptr},
    {MSG_AUTH_CLIENT_SIGNUP_REQUEST, 8106, "MSG_AUTH_CLIENT_SIGNUP_REQUEST",
     "AuthClientSignupRequest", nullptr},
    {MSG_AUTH_CLIENT_SIGNIN_REQUEST, 8107, "MSG_AUTH_CLIENT_SIGNIN_REQUEST",
     "AuthClientSigninRequest", nullptr},
    {MSG_AUTH_CLIENT_SIGNIN_WITH_ACCOUNT_KEY, 8108, "MSG_AUTH_CLIENT_SIGNIN_WITH_ACCOUNT_KEY",
     "AuthClientSigninRequest", nullptr},
};

// Messages are compared by class name: a failure then names the class, and
// gtest's printer of whole messages, in which g++ 12 at -O3 reports a false
// -Wrestrict, is never instantiated.
std::string classOf(const std::unique_ptr<google::protobuf::MessageLite>& message) {
  // A null pointer becomes ordinary text, so a code without a class can be compared like one that
  // has a class, with no separate null check.
  if (message == nullptr) return "(none)";
  const std::string name = message->GetTypeName();
  const std::string prefix = "trellisproto.proto.";
  // Only the package prefix is cut: "trellisproto.proto.WelcomeMessage" becomes "WelcomeMessage".
  // A name from another package stays whole and so cannot match a table entry by accident. The
  // comparison is also valid when the name is shorter than the prefix.
  return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

TEST(MessageType, EveryCodeWithItsNameAndClasses) {
  for (const CodeCase& c : kCodes) {
    // The same expectations run for every row, so their line number alone would not tell which
    // code failed; the trace adds the row's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int32_t>(c.type), c.code);
    EXPECT_STREQ(messageTypeName(c.code), c.name);
    EXPECT_TRUE(isKnownMessageType(c.code));
    // Called without an origin, the factory has to give the wire class, so callers that decode
    // packets can leave the argument out.
    EXPECT_EQ(classOf(createMessageForType(c.type)), c.wireClass ? c.wireClass : "(none)");
    EXPECT_EQ(classOf(createMessageForType(c.type, MessageOrigin::InProcess)),
              c.inProcessClass ? c.inProcessClass : "(none)");
  }
}

// The categories, listed by hand: the sync engine's exchange, and what may
// come inside a long message (the exchange, the welcome and the file
// transfer's start).
TEST(MessageType, CategoriesOfEveryCode) {
  // 2000, the request for a transfer, counts as part of the exchange, but 2001, the answer to it,
  // does not.
  const std::set<int32_t> sync = {1001, 1002, 1003, 1100, 1101, 1102, 1103, 2000};
  std::set<int32_t> longInner = sync;
  // The second set is built from the first, so whatever belongs to the exchange is also expected
  // to be allowed inside a long message; only 1000 and 2001 are extra.
  longInner.insert({1000, 2001});
  // The sets are checked in both directions: a table code missing from a set must be refused by
  // the predicate. A new table row is thus expected to be in neither category until its number is
  // added above.
  for (const CodeCase& c : kCodes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSyncMessageType(c.code), sync.count(c.code) == 1);
    // The predicate and the category bit are two ways to ask the same question and have to agree.
    EXPECT_EQ((messageCategories(c.code) & kSyncExchange) != 0, sync.count(c.code) == 1);
    EXPECT_EQ(isLongMessageInnerType(c.code), longInner.count(c.code) == 1);
  }
}

// Most of these numbers sit directly beside a known range, such as 99 and 102 around 100 and 101,
// or 8104 and 8109 around 8105 to 8108, so a range check that is off by one shows up. A number
// given to a new message type has to leave this list.
TEST(MessageType, UnknownCodes) {
  for (int32_t code :
       {-1, 0, 3, 99, 102, 999, 1004, 2005, 3002, 5000, 5008, 7003, 8000, 8007, 8104, 8109}) {
    EXPECT_FALSE(isKnownMessageType(code)) << code;
    EXPECT_STREQ(messageTypeName(code), "UNKNOWN");
    // The cast makes an enum value with no enumerator, as a code read from a packet can be. The
    // factory has to answer it with null.
    EXPECT_EQ(classOf(createMessageForType(static_cast<MessageType>(code))), "(none)");
    EXPECT_EQ(
        classOf(createMessageForType(static_cast<MessageType>(code), MessageOrigin::InProcess)),
        "(none)");
    EXPECT_EQ(messageCategories(code), kNoCategory);
  }
  // The sentinel is the first number in the list above, so it is also proven not to be a known
  // code.
  EXPECT_EQ(static_cast<int32_t>(kNoMessageType), -1);
}

TEST(MessageType, CodeIsBigEndianInFront) {
  unsigned char bytes[4];
  writeMessageType(bytes, MSG_AUTH_CLIENT_INIT_HANDSHAKE);  // 8105 = 0x1FA9
  // The bytes are compared before the code is read back, because a round trip alone would also
  // succeed with the wrong byte order, as long as both sides used it.
  EXPECT_EQ(toHex(std::string(reinterpret_cast<char*>(bytes), 4)), "00 00 1F A9");
  EXPECT_EQ(readMessageType(bytes), MSG_AUTH_CLIENT_INIT_HANDSHAKE);

  // A code that does not fit int32_t is returned as it is, for the receiver to
  // refuse.
  const std::string high = hex("FF FF FF FE");
  // FF FF FF FE is 4294967294 unsigned; the same bits read as a signed 32-bit number are -2.
  EXPECT_EQ(static_cast<int32_t>(readMessageType(high.data())), -2);

  // A long message's first body must hold a whole code.
  MessageType inner = kNoMessageType;
  const std::string body = hex("00 00 03 EB");
  // The bytes are 1003 (0x3EB), but with a stated length of 3 the read fails and the output keeps
  // its initial value. With length 4 it succeeds, although no body follows the code.
  EXPECT_FALSE(readMessageType(body.data(), 3, &inner));
  EXPECT_EQ(inner, kNoMessageType);
  EXPECT_TRUE(readMessageType(body.data(), 4, &inner));
  EXPECT_EQ(inner, MSG_UPDATED_METADATA);
}

TEST(MessageType, SerialisedWithItsCode) {
  pb::NotifyUpdatedMetadataMessage notify;
  notify.set_database_id("D");
  std::string packet;
  ASSERT_TRUE(serializeWithType(MSG_NOTIFY_UPDATED_METADATA, &notify, &packet));
  // 03 E9 is 1001; then 0A is the key of field 1 with a length, 01 the length and 44 the letter D.
  EXPECT_EQ(toHex(packet), "00 00 03 E9 0A 01 44");

  // An empty message and a code-only packet are both just the code.
  ASSERT_TRUE(serializeWithType(MSG_USER_ACTIVE, &pb::EmptyMessage::default_instance(), &packet));
  EXPECT_EQ(toHex(packet), "00 00 13 8F");
  // The packet string still holds the previous result at each call, and the expected bytes show
  // that it is replaced, not appended to. A null message stands for a packet without a body.
  ASSERT_TRUE(serializeWithType(MSG_PING, nullptr, &packet));
  EXPECT_EQ(toHex(packet), "00 00 00 64");

  // Into a buffer: exactly the room needed, and one byte less.
  std::string buffer(7, '\x55');
  size_t size = 0;
  // The message needs 7 bytes, 4 for the code and 3 for the body, and is offered 6; the bare code
  // needs 4 and is offered 3.
  EXPECT_FALSE(serializeWithType(MSG_NOTIFY_UPDATED_METADATA, &notify, buffer.data(), 6, &size));
  EXPECT_FALSE(serializeWithType(MSG_PING, nullptr, buffer.data(), 3, &size));
  // The filler is intact, so the code is not written ahead of a body that turns out not to fit.
  EXPECT_EQ(buffer, std::string(7, '\x55'));
  ASSERT_TRUE(serializeWithType(MSG_NOTIFY_UPDATED_METADATA, &notify, buffer.data(), 7, &size));
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(toHex(buffer), "00 00 03 E9 0A 01 44");
}

TEST(MessageType, BodyParsedByItsCode) {
  const std::string packet = hex("00 00 1F 45 08 7E");  // 8005, reason 126
  MessageType type = kNoMessageType;
  ASSERT_TRUE(readMessageType(packet.data(), packet.size(), &type));
  // The body starts after the four code bytes. Subtracting 4 from the size is sound only because
  // the read above succeeded, which requires at least four bytes.
  auto message = parseMessageForType(type, packet.data() + 4, packet.size() - 4);
  ASSERT_EQ(classOf(message), "AuthServerSigninFailed");
  auto* failed = dynamic_cast<pb::AuthServerSigninFailed*>(message.get());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason(), pb::AuthServerSigninFailed::CONNECT);

  // A body that does not parse, and a code with no message body.
  EXPECT_EQ(classOf(parseMessageForType(MSG_AUTH_SERVER_SIGNIN_FAILED, "\x08\x03", 2)), "(none)");
  // A code without a class gives null even for an empty body, the same result as a malformed body,
  // so the return value alone does not tell the two cases apart.
  EXPECT_EQ(classOf(parseMessageForType(MSG_PING, "", 0)), "(none)");
  // Code 3000 never travels.
  EXPECT_EQ(classOf(parseMessageForType(MSG_SYNC_LAYER_GOODBYE, "", 0)), "(none)");
}

}  // namespace
