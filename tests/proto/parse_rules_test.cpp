// Which inputs parse and which do not, and what a parsed message then holds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "proto/wire_bytes.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/messages.h"

namespace {

using google::protobuf::MessageLite;
namespace pb = trellisproto::proto;

// Feeds hand-built protobuf bytes to the codec and checks which inputs are accepted, what the
// message holds afterwards and what it serialises to. Small builders assemble nested messages,
// complete or with a chosen field left out, and a table of named cases runs them through one
// parameterised test. Separate tests cover merging, undeclared values and fields, the size limit,
// and serialising. The two directions differ on required fields: parsing insists on them,
// serialising does not look at them.
const std::string kId16 = seq(16, 0x00);
// The 32 characters matter: several tests write the length byte 20 (hex for 32) by hand or count
// on 34 encoded bytes, and they break if this text changes length.
const std::string kDatabaseId = "00112233445566778899AABBCCDDEEFF";

// Each instantiation is a plain function without arguments, so a table row can name its message
// class and no message is built until the test calls it.
template <class Message>
std::unique_ptr<MessageLite> make() {
  return std::make_unique<Message>();
}

// The bytes 0B and 0C are the start and end keys of field 1, so a depth of 2 gives 0B 0B 0C 0C.
// The starts and ends balance, which leaves the depth as the only reason to refuse the input.
std::string nestedGroups(int depth) {
  // Field 1 as a group, `depth` levels deep: undeclared, so only skipped.
  return std::string(depth, '\x0B') + std::string(depth, '\x0C');
}

// Every field of one file row except the ones named by `without` (keys).
std::string fileRow(const std::string& without) {
  // The first member repeats the wire key of the bytes beside it, and is the handle for leaving
  // that field out. A key is the field number times 8 plus the wire type: 21 is field 4 as eight
  // little-endian bytes, 40 is field 8 as a varint.
  const std::pair<const char*, std::string> fields[] = {
      {"0A", ld("0A", kDatabaseId)},
      {"12", ld("12", "name")},
      {"1A", ld("1A", "txt")},
      {"21", hex("21 01 00 00 00 00 00 00 00")},
      {"29", hex("29 02 00 00 00 00 00 00 00")},
      {"31", hex("31 03 00 00 00 00 00 00 00")},
      {"39", hex("39 04 00 00 00 00 00 00 00")},
      {"40", hex("40 00")},
  };
  std::string out;
  for (const auto& [key, bytes] : fields) {
    // An empty argument matches no key and gives the complete row, while "39" drops field 7 and
    // keeps the others in order.
    if (without != key) out += bytes;
  }
  return out;
}

// The flag decides whether field 5 is present, not what it holds: 28 00 is an explicit zero, and
// that satisfies a required field. Field 4 is likewise present but empty.
std::string sharedInfo(bool withValue) {
  return ld("0A", seq(32, 0)) + ld("12", kId16) + ld("1A", kId16) + ld("22", "") +
         (withValue ? hex("28 00") : "");
}

// The message's own four fields are there in both variants. The flag goes down to the nested
// shared information, so an incomplete result is wrong only one level further in.
std::string relayInfo(bool complete) {
  return ld("0A", "t") + ld("12", sharedInfo(complete)) + ld("1A", "10.0.0.1") + hex("20 01");
}

struct ParseCase {
  const char* name;
  // A factory instead of a message lets the test parse into a fresh object, with nothing left over
  // from another case.
  std::function<std::unique_ptr<MessageLite>()> make;
  std::string input;
  bool parses;
};

// gtest finds this function by argument type and prints the case name in failures, instead of a
// dump of the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Lengths are often the point of a row. In EmbeddedLengthBeyondItsParent the outer length is 3,
// but the inner field claims 16 bytes; those bytes are in the input, yet only one lies within the
// parent, so the parse must fail. In LengthBeyondTheInput the field claims 2147483647 bytes and
// one follows. TruncatedString claims 32 characters and has 31.
const ParseCase kParseCases[] = {
    // Required fields: present whatever the value, absent fails, at any depth.
    {"NoBytes_NoRequiredField", make<pb::EmptyMessage>, "", true},
    {"NoBytes_RequiredField", make<pb::NotifyUpdatedMetadataMessage>, "", false},
    {"RequiredFieldsHoldingFalse", make<pb::SyncLayerWelcomeMessage>,
     hex("08 00 10 00 18 00 20 00"), true},
    {"RequiredFieldHoldingEmptyString", make<pb::NotifyUpdatedMetadataMessage>, hex("0A 00"), true},
    {"RequiredFieldMissing", make<pb::RequestFileTransferMessage>, ld("0A", kDatabaseId), false},
    {"RequiredFieldMissingInOneElement", make<pb::UpdatedMetadataMessage>,
     ld("0A", kDatabaseId) + hex("11 00 00 00 00 00 00 00 00") + ld("1A", fileRow("")) +
         ld("1A", fileRow("39")),
     false},
    {"AllElementsComplete", make<pb::UpdatedMetadataMessage>,
     ld("0A", kDatabaseId) + hex("11 00 00 00 00 00 00 00 00") + ld("1A", fileRow("")) +
         ld("1A", fileRow("")),
     true},
    {"UnreadRequiredFieldMissingTwoLevelsDown", make<pb::AuthServerSignupResponse>,
     ld("1A", relayInfo(false)), false},
    {"CompleteRelayInfo", make<pb::AuthServerSignupResponse>, ld("1A", relayInfo(true)), true},
    {"NoRelayInfo", make<pb::AuthServerSigninResponse>, "", true},
    {"ClientWithoutId", make<pb::ConnectedClientsMessage>,
     ld("0A", ld("0A", kId16)) + ld("0A", ld("12", ld("0A", "10.0.0.7"))), false},
    {"NoClients", make<pb::ConnectedClientsMessage>, "", true},
    // Enums: only declared values count; a required one left absent fails.
    {"SigninReasonDeclared", make<pb::AuthServerSigninFailed>, hex("08 02"), true},
    {"SigninReasonUndeclared", make<pb::AuthServerSigninFailed>, hex("08 03"), false},
    {"SigninReasonNegative", make<pb::AuthServerSigninFailed>,
     hex("08 FF FF FF FF FF FF FF FF FF 01"), false},
    {"SigninOnlyReasonInSignupFailure", make<pb::AuthServerSignupFailed>, hex("08 02"), false},
    {"SignupReasonDeclared", make<pb::AuthServerSignupFailed>, hex("08 7D"), true},
    // Undeclared fields and wire types are skipped.
    {"UndeclaredFieldNumber", make<pb::BroadcastMessage>, hex("10 01 78 05"), true},
    {"DeclaredNumberOtherWireType", make<pb::BroadcastMessage>, hex("08 05 10 01"), true},
    {"UndeclaredGroup", make<pb::EmptyMessage>, hex("0B 08 01 0C"), true},
    {"GroupsNestedWithinLimit", make<pb::EmptyMessage>, nestedGroups(60), true},
    {"GroupsNestedBeyondLimit", make<pb::EmptyMessage>, nestedGroups(70), false},
    {"WireType6", make<pb::BroadcastMessage>, hex("0E 00"), false},
    {"WireType7", make<pb::BroadcastMessage>, hex("0F 00"), false},
    // Truncated or malformed input.
    {"TruncatedString", make<pb::NotifyUpdatedMetadataMessage>,
     hex("0A 20") + kDatabaseId.substr(1), false},
    {"TruncatedVarint", make<pb::BroadcastMessage>, hex("10 80"), false},
    {"TruncatedFixed64", make<pb::RequestUpdatedMetadataMessage>, hex("0A 00 11 01 02 03"), false},
    {"TruncatedKey", make<pb::BroadcastMessage>, hex("10 01 80"), false},
    {"VarintOfElevenBytes", make<pb::BroadcastMessage>, hex("10 FF FF FF FF FF FF FF FF FF FF 01"),
     false},
    {"LengthBeyondTheInput", make<pb::EmptyMessage>, hex("A2 06 FF FF FF FF 07 00"), false},
    {"EmbeddedLengthBeyondItsParent", make<pb::ConnectedClientsMessage>, hex("0A 03 0A 10") + kId16,
     false},
    // A zero key or an end-group key ends the message early: a failure,
    // whatever follows.
    {"ZeroKeyAsLastByte", make<pb::BroadcastMessage>, hex("10 01 00"), false},
    {"ZeroKeyFirst", make<pb::BroadcastMessage>, hex("00 10 01"), false},
    {"TrailingBytesAfterZeroKey", make<pb::NotifyUpdatedMetadataMessage>, hex("0A 00 00 41 42"),
     false},
    {"ZeroKeyInsideElement", make<pb::ConnectedClientsMessage>,
     ld("0A", ld("0A", kId16) + hex("00")), false},
    {"EndGroupKey", make<pb::BroadcastMessage>, hex("10 01 14"), false},
};

class ParseRulesTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRulesTest, ParsesExactlyWhenValid) {
  const ParseCase& c = GetParam();
  std::unique_ptr<MessageLite> message = c.make();
  EXPECT_EQ(trellisproto::parseFromString(*message, c.input), c.parses);
  // A size of zero means no field is set, even if some were read before the error. The input 10 01
  // 00 first yields a valid field 2 and then fails at the zero key, so that field has to be
  // cleared again.
  if (!c.parses) {
    // A failed parse leaves nothing behind for a careless caller to use.
    EXPECT_EQ(message->ByteSizeLong(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ParseRulesTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                           // gtest makes the name part of the test's name, so names in the table
                           // have to be unique and consist of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

std::string serialized(const MessageLite& message) {
  std::string out;
  // EXPECT is needed here because gtest's ASSERT macros return without a value and do not compile
  // in a function that returns a string.
  EXPECT_TRUE(trellisproto::serializeToString(message, &out));
  return out;
}

TEST(ParseRules, RepeatedOccurrencesOfSingularFields) {
  // A scalar or string field keeps its last occurrence.
  pb::NotifyUpdatedMetadataMessage notify;
  ASSERT_TRUE(trellisproto::parseFromString(notify, hex("0A 01 41 0A 01 42")));
  EXPECT_EQ(notify.database_id(), "B");

  // A message field merges its occurrences: the second replaces the ticket and
  // adds the address and port to the first's shared information.
  pb::AuthServerSigninResponse response;
  // B1 EA 01 is the varint for 30001: 49 + 106 * 128 + 1 * 16384. Neither occurrence holds all the
  // values read below, so they can only come from a merge.
  ASSERT_TRUE(trellisproto::parseFromString(
      response, ld("1A", ld("0A", "old") + ld("12", sharedInfo(true))) +
                    ld("1A", ld("0A", "new") + ld("1A", "10.0.0.9") + hex("20 B1 EA 01"))));
  const pb::RelayServerInfo& info = response.relay_server_info();
  EXPECT_EQ(info.ticket(), "new");
  EXPECT_EQ(info.shared_info().client_nonce_prefix(), kId16);
  EXPECT_EQ(info.address(), "10.0.0.9");
  EXPECT_EQ(info.port(), 30001u);
}

TEST(ParseRules, UndeclaredEnumValuesLeaveTheFieldAsItWas) {
  pb::AuthClientInitHandshakeMessage handshake;
  // Field 3 carries the undeclared value 9, followed by a valid field 6, which shows that parsing
  // goes on after the bad value.
  ASSERT_TRUE(trellisproto::parseFromString(handshake, hex("18 09 30 01")));
  // The getter returns the first enumerator for an absent field, so only the has-method tells a
  // missing type from a real CLIENT_TYPE_DESKTOP. The 9 is not kept for later either: the output
  // holds field 6 alone.
  EXPECT_FALSE(handshake.has_client_type());
  EXPECT_EQ(handshake.client_type(), pb::CLIENT_TYPE_DESKTOP);  // the first value
  EXPECT_EQ(toHex(serialized(handshake)), "30 01");

  pb::AuthServerSigninFailed failed;
  // The declared 126 is followed by the undeclared 3, which does not overwrite it. The required
  // field therefore counts as present, whereas 08 03 by itself fails.
  ASSERT_TRUE(trellisproto::parseFromString(failed, hex("08 7E 08 03")));
  EXPECT_EQ(failed.reason(), pb::AuthServerSigninFailed::CONNECT);
  EXPECT_EQ(toHex(serialized(failed)), "08 7E");
}

TEST(ParseRules, SkippedFieldsReadAsAbsent) {
  pb::BroadcastMessage announcement;
  // Field 1 is declared as the client id, with a length, but arrives here as the varint 5. It is
  // skipped as if its number were undeclared, and does not come back in the output.
  ASSERT_TRUE(trellisproto::parseFromString(announcement, hex("08 05 10 01")));
  EXPECT_FALSE(announcement.has_client_id());
  EXPECT_TRUE(announcement.has_protocol_version());
  EXPECT_EQ(toHex(serialized(announcement)), "10 01");
}

TEST(ParseRules, AbsentMessageFieldReadsAsItsDefault) {
  pb::AuthServerSigninResponse response;
  ASSERT_TRUE(trellisproto::parseFromString(response, ""));
  EXPECT_FALSE(response.has_relay_server_info());
  // Reading an absent message field gives a default object, whose own nested messages can be read
  // too. Reading does not create the field: the message still serialises to nothing at the end.
  const pb::RelayServerInfo& info = response.relay_server_info();
  EXPECT_EQ(info.port(), 0u);
  EXPECT_EQ(info.address(), "");
  EXPECT_EQ(info.shared_info().session_key(), "");
  EXPECT_EQ(toHex(serialized(response)), "");
}

TEST(ParseRules, UndeclaredFieldsAreDroppedAtEveryLevel) {
  const std::string junk = hex("78 05");  // field 15, a varint
  // In each pair, the second text is the first without the extra field, with the enclosing lengths
  // worked out again. It lists fields in ascending number order, because the comparison is byte
  // for byte with what the serialiser writes.
  struct {
    std::function<std::unique_ptr<MessageLite>()> make;
    std::string input, clean;
  } cases[] = {
      {make<pb::AuthServerSigninResponse>,
       ld("1A",
          ld("0A", "t") + ld("12", junk + sharedInfo(true)) + junk + ld("1A", "a") + hex("20 01")),
       ld("1A", ld("0A", "t") + ld("12", sharedInfo(true)) + ld("1A", "a") + hex("20 01"))},
      {make<pb::AuthServerSignupResponse>, ld("1A", relayInfo(true) + junk),
       ld("1A", relayInfo(true))},
      {make<pb::RelayServerTicketForChildProcess>,
       ld("0A", ld("0A", sharedInfo(true) + junk) + ld("12", "x")) + ld("12", "y") + ld("1A", ""),
       ld("0A", ld("0A", sharedInfo(true)) + ld("12", "x")) + ld("12", "y") + ld("1A", "")},
      {make<pb::ConnectedClientsMessage>,
       ld("0A", ld("0A", kId16) + ld("12", ld("0A", "a") + junk) + junk),
       ld("0A", ld("0A", kId16) + ld("12", ld("0A", "a")))},
      {make<pb::RequestFileExistanceMessage>,
       ld("0A", ld("0A", "f") + hex("11 01 00 00 00 00 00 00 00") + junk),
       ld("0A", ld("0A", "f") + hex("11 01 00 00 00 00 00 00 00"))},
      {make<pb::UpdatedMetadataMessage>,
       ld("0A", "d") + hex("11 00 00 00 00 00 00 00 00") + ld("1A", fileRow("") + junk) +
           ld("22", ld("0A", "l") + ld("12", "L") + hex("18 01") + junk +
                        hex("21 00 00 00 00 00 00 00 00")),
       ld("0A", "d") + hex("11 00 00 00 00 00 00 00 00") + ld("1A", fileRow("")) +
           ld("22",
              ld("0A", "l") + ld("12", "L") + hex("18 01") + hex("21 00 00 00 00 00 00 00 00"))},
  };
  for (const auto& c : cases) {
    std::unique_ptr<MessageLite> message = c.make();
    ASSERT_TRUE(trellisproto::parseFromString(*message, c.input)) << message->GetTypeName();
    // Hex text keeps a mismatch readable, and the type name tells the cases apart, since they have
    // no names of their own.
    EXPECT_EQ(toHex(serialized(*message)), toHex(c.clean)) << message->GetTypeName();
  }
}

TEST(ParseRules, SizeLimit) {
  // One bytes field filling exactly the limit: key, 4-byte length, content.
  const size_t content = trellisproto::kMaxParseBytes - 5;
  std::string input = hex("0A") + varint(content) + std::string(content, 'a');
  ASSERT_EQ(input.size(), trellisproto::kMaxParseBytes);
  pb::BroadcastMessage announcement;
  EXPECT_TRUE(trellisproto::parseFromString(announcement, input));
  EXPECT_EQ(announcement.client_id().size(), content);

  // One more content byte takes the input over the limit while its encoding stays well formed, so
  // the size is the only reason to refuse it.
  input = hex("0A") + varint(content + 1) + std::string(content + 1, 'a');
  EXPECT_FALSE(trellisproto::parseFromString(announcement, input));
}

TEST(Serialising, NeverChecksRequiredFields) {
  pb::FileTransferMessage order;  // file_id is required and absent
  order.set_path("/p");
  // Serialising succeeds although the message itself reports that it is incomplete. Code that
  // sends messages has to check this on its own if it matters there.
  EXPECT_FALSE(order.IsInitialized());
  EXPECT_EQ(toHex(serialized(order)), "12 02 2F 70");

  unsigned char buffer[8];
  size_t size = 0;
  EXPECT_TRUE(trellisproto::serializeToArray(order, buffer, sizeof buffer, &size));
  // The size reported is the number of bytes written, not the room offered, which was 8.
  EXPECT_EQ(size, 4u);
  // ...and the receiving side refuses it.
  pb::FileTransferMessage received;
  EXPECT_FALSE(trellisproto::parseFromArray(received, buffer, size));
}

TEST(Serialising, IntoABufferTooSmallWritesNothing) {
  pb::NotifyUpdatedMetadataMessage notify;
  notify.set_database_id(kDatabaseId);
  // One key byte, one length byte and 32 characters make 34, so the first call is short by exactly
  // one byte and the second has none to spare. The filler shows whether the refused call wrote a
  // partial message.
  std::string buffer(34, '\x55');
  size_t size = 0;
  EXPECT_FALSE(trellisproto::serializeToArray(notify, buffer.data(), 33, &size));
  EXPECT_EQ(buffer, std::string(34, '\x55'));
  EXPECT_TRUE(trellisproto::serializeToArray(notify, buffer.data(), 34, &size));
  EXPECT_EQ(size, 34u);
  EXPECT_EQ(buffer, hex("0A 20") + kDatabaseId);
}

}  // namespace
