// Messages carried through a serialise-parse round trip, in memory and
// through files.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "foundation/file_handle.h"
#include "proto/wire_bytes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/messages.h"

using namespace trellis::foundation;

namespace {

namespace pb = trellisproto::proto;

// An answer with every kind of field the metadata exchange uses: strings,
// fixed64 at both ends of its range, bools, repeated messages and repeated
// strings (one of them empty).
pb::UpdatedMetadataMessage metadataAnswer() {
  pb::UpdatedMetadataMessage answer;
  answer.set_database_id("00112233445566778899AABBCCDDEEFF");
  // This value needs more than 32 bits, so a narrowing anywhere on the way would change it.
  answer.set_time(1700000000000);
  // The rows differ by index so that values swapped between them are noticed: row 0 has an empty
  // name, row 1 is expired, row 2 has the largest size, and row i has i labels.
  for (int i = 0; i < 3; ++i) {
    pb::UpdatedMetadataFileInfoMessage* file = answer.add_files();
    file->set_id(std::string(32, static_cast<char>('A' + i)));
    // The literal is split before the e because a hex escape takes in as many hex digits as follow
    // it, and e is one of them.
    file->set_name(i == 0 ? ""
                          : "Stra\xC3\x9F"
                            "e");  // UTF-8 text
    file->set_extension("txt");
    file->set_size(i == 2 ? std::numeric_limits<uint64_t>::max() : 0);
    // The field is unsigned, so -1000 is stored as 2 to the 64th minus 1000, or
    // 18446744073709550616. Casting it back to a signed type restores the date.
    file->set_ftime(static_cast<uint64_t>(int64_t{-1000}));  // a date before 1970
    // The braces give the 1 a 64-bit type; shifting a plain int this far would be undefined.
    file->set_mtime(uint64_t{1} << 63);
    file->set_globaltime(uint64_t{1} << 62);
    file->set_expired(i == 1);
    // Row 2 ends with an empty label, which still has to be carried as an element of its own.
    for (int j = 0; j < i; ++j) file->add_labels(j == 0 ? "Folder/Inbox" : "");
  }
  pb::UpdatedMetadataLabelInfoMessage* label = answer.add_labels();
  label->set_id(std::string(32, 'L'));
  label->set_label("a/b/c");
  label->set_active(false);
  label->set_globaltime(7);
  return answer;
}

// The remaining kinds: bytes holding zero bytes, uint32, uint64, an enum, a
// negative int32, and a message field two levels deep.
pb::AuthServerSignupResponse signupAnswer() {
  pb::AuthServerSignupResponse response;
  // The count is passed explicitly because the content is zero bytes, which a C string would end
  // at.
  response.set_lan_key_material(std::string(32, '\0'));
  response.set_account_key(seq(32, 0xF0));
  // This call creates the nested message, and the response keeps ownership of it; the pointer is
  // only for filling it in.
  pb::RelayServerInfo* info = response.mutable_relay_server_info();
  info->set_ticket(seq(300, 0));  // a length of two varint bytes
  info->set_address("192.0.2.1");
  info->set_port(std::numeric_limits<uint32_t>::max());
  pb::RelayServerTicketSharedClientServerInfo* shared = info->mutable_shared_info();
  shared->set_session_key(seq(32, 1));
  shared->set_client_nonce_prefix(seq(16, 2));
  shared->set_server_nonce_prefix(seq(16, 3));
  // Setting an empty value still marks the field as present, which the test later checks apart
  // from its content.
  shared->set_data("");
  shared->set_value(std::numeric_limits<uint64_t>::max());
  response.set_already_registered(false);
  return response;
}

// The result is a new object, so the caller compares against values that went through the bytes.
// The original needs its required fields set: serialising would let a gap pass, and parsing would
// then fail.
template <class Message>
Message roundTrip(const Message& original) {
  std::string bytes;
  EXPECT_TRUE(trellisproto::serializeToString(original, &bytes));
  Message parsed;
  EXPECT_TRUE(trellisproto::parseFromString(parsed, bytes));
  return parsed;
}

TEST(RoundTrip, MetadataAnswerKeepsEveryValue) {
  const pb::UpdatedMetadataMessage original = metadataAnswer();
  const pb::UpdatedMetadataMessage parsed = roundTrip(original);
  // The counts are asserted before any indexing, because reading a repeated field out of range is
  // not allowed. The label count inside the loop does the same for the labels read after it.
  ASSERT_EQ(parsed.files_size(), 3);
  ASSERT_EQ(parsed.labels_size(), 1);
  EXPECT_EQ(parsed.database_id(), original.database_id());
  EXPECT_EQ(parsed.time(), 1700000000000u);
  for (int i = 0; i < 3; ++i) {
    const pb::UpdatedMetadataFileInfoMessage& file = parsed.files(i);
    EXPECT_EQ(file.id(), original.files(i).id());
    EXPECT_TRUE(file.has_name());  // present even when empty
    EXPECT_EQ(file.name(), original.files(i).name());
    EXPECT_EQ(file.size(), original.files(i).size());
    EXPECT_EQ(static_cast<int64_t>(file.ftime()), -1000);
    EXPECT_EQ(file.mtime(), uint64_t{1} << 63);
    EXPECT_EQ(file.globaltime(), uint64_t{1} << 62);
    EXPECT_EQ(file.expired(), i == 1);
    ASSERT_EQ(file.labels_size(), i);
  }
  EXPECT_EQ(parsed.files(2).labels(0), "Folder/Inbox");
  EXPECT_EQ(parsed.files(2).labels(1), "");
  // Both checks are needed: the getter returns false for an absent field as well, so the value
  // alone would not show that it was carried.
  EXPECT_TRUE(parsed.labels(0).has_active());
  EXPECT_FALSE(parsed.labels(0).active());
  EXPECT_EQ(parsed.labels(0).globaltime(), 7u);
}

TEST(RoundTrip, RemainingFieldKinds) {
  const pb::AuthServerSignupResponse parsed = roundTrip(signupAnswer());
  EXPECT_EQ(parsed.lan_key_material(), std::string(32, '\0'));
  EXPECT_EQ(parsed.account_key(), seq(32, 0xF0));
  EXPECT_TRUE(parsed.has_already_registered());
  EXPECT_FALSE(parsed.already_registered());
  const pb::RelayServerInfo& info = parsed.relay_server_info();
  EXPECT_EQ(info.ticket(), seq(300, 0));
  EXPECT_EQ(info.port(), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(info.shared_info().value(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(info.shared_info().has_data());

  // The signup answer has neither a negative number nor an enum, so two small messages supply them
  // here.
  pb::SyntheticFdMessage fd;
  fd.set_value(std::numeric_limits<int32_t>::min());
  fd.set_flag(true);
  EXPECT_EQ(roundTrip(fd).value(), std::numeric_limits<int32_t>::min());

  pb::AuthClientInitHandshakeMessage handshake;
  handshake.set_client_type(pb::CLIENT_TYPE_WEB);
  EXPECT_EQ(roundTrip(handshake).client_type(), pb::CLIENT_TYPE_WEB);
}

TEST(RoundTrip, CopiesAreIndependent) {
  // Sync keeps copies of received elements; they must own their contents.
  pb::UpdatedMetadataMessage answer = metadataAnswer();
  pb::UpdatedMetadataFileInfoMessage copy(answer.files(1));
  // The source is first changed in place and then emptied; a copy that shared storage with it
  // would show one or the other.
  answer.mutable_files(1)->set_name("changed");
  answer.Clear();
  EXPECT_EQ(copy.name(),
            "Stra\xC3\x9F"
            "e");
  // File 1 was built with one label, so the copy has to hold its repeated elements as well as its
  // plain fields.
  EXPECT_EQ(copy.labels_size(), 1);
}

// gtest builds a new fixture object for each test, so the directory and log objects are not
// shared, and tests may reuse a file name such as m.tmp.
class MessageFileTest : public testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.path() + "/" + name; }

  TempDir dir_;
  LogCapture log_;
};

TEST_F(MessageFileTest, WrittenAndReadBack) {
  const pb::UpdatedMetadataMessage original = metadataAnswer();
  FileHandle file = FileHandle::openReadWrite(path("m.tmp"), true, true, 0600);
  ASSERT_TRUE(file.isOpen());
  ASSERT_TRUE(trellisproto::serializeToFile(original, file));
  // Writing leaves the position behind the last byte and parsing starts wherever the position is.
  // Without this step the parser would see an empty input and miss the required fields.
  ASSERT_TRUE(file.seek(0, SeekOrigin::Begin));

  pb::UpdatedMetadataMessage parsed;
  ASSERT_TRUE(trellisproto::parseFromFile(parsed, file));
  // Comparing the serialised forms covers the whole message at once, including fields that no
  // getter check names.
  std::string expected, actual;
  ASSERT_TRUE(trellisproto::serializeToString(original, &expected));
  ASSERT_TRUE(trellisproto::serializeToString(parsed, &actual));
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(log_.errors(), 0u);
}

TEST_F(MessageFileTest, LargerThanTheStreamBuffers) {
  // Several blocks of the file streams, and one field that spans them.
  pb::UpdatedMetadataMessage original = metadataAnswer();
  original.mutable_files(0)->set_name(seq(300000, 7));
  // File 1 already has one label from the builder, which makes the 5001 expected below.
  for (int i = 0; i < 5000; ++i) original.mutable_files(1)->add_labels("Folder/x");
  FileHandle file = FileHandle::openReadWrite(path("big.tmp"), true, true, 0600);
  ASSERT_TRUE(trellisproto::serializeToFile(original, file));
  ASSERT_TRUE(file.seek(0, SeekOrigin::Begin));
  pb::UpdatedMetadataMessage parsed;
  ASSERT_TRUE(trellisproto::parseFromFile(parsed, file));
  EXPECT_EQ(parsed.files(0).name(), seq(300000, 7));
  EXPECT_EQ(parsed.files(1).labels_size(), 5001);
}

TEST_F(MessageFileTest, ParsesFromTheCurrentPosition) {
  FileHandle file = FileHandle::openReadWrite(path("m.tmp"), true, true, 0600);
  // The four bytes in front show that neither call goes back to the start. Parsed from there, j
  // would be the key of field 13 with a length, and u would be that length, 117, with only 5 bytes
  // following.
  ASSERT_EQ(file.write("junk", 4), 4);
  pb::NotifyUpdatedMetadataMessage notify;
  notify.set_database_id("D");
  ASSERT_TRUE(trellisproto::serializeToFile(notify, file));
  ASSERT_TRUE(file.seek(4, SeekOrigin::Begin));
  pb::NotifyUpdatedMetadataMessage parsed;
  ASSERT_TRUE(trellisproto::parseFromFile(parsed, file));
  EXPECT_EQ(parsed.database_id(), "D");
}

TEST_F(MessageFileTest, IncompleteContentFailsToParse) {
  FileHandle file = FileHandle::openReadWrite(path("m.tmp"), true, true, 0600);
  // A notification cut inside its id, then one without its required id.
  const std::string truncated = hex("0A 20") + "ABC";
  // The id claims 32 bytes and the file has 3 of them, so the stream ends in the middle of the
  // field.
  ASSERT_EQ(file.write(truncated.data(), truncated.size()), 5);
  ASSERT_TRUE(file.seek(0, SeekOrigin::Begin));
  pb::NotifyUpdatedMetadataMessage parsed;
  EXPECT_FALSE(trellisproto::parseFromFile(parsed, file));

  FileHandle empty = FileHandle::openReadWrite(path("e.tmp"), true, true, 0600);
  EXPECT_FALSE(trellisproto::parseFromFile(parsed, empty));
  // The same empty file is accepted for a message without required fields, so what failed above
  // was the missing id and not the lack of content.
  pb::EmptyMessage nothing;
  ASSERT_TRUE(empty.seek(0, SeekOrigin::Begin));
  EXPECT_TRUE(trellisproto::parseFromFile(nothing, empty));
}

TEST_F(MessageFileTest, SizeLimitHoldsForFiles) {
  // The first kMaxParseBytes of the larger file are a complete message on
  // their own, so only the size can tell the two apart.
  const size_t content = trellisproto::kMaxParseBytes - 5;
  const std::string atLimit = hex("0A") + varint(content) + std::string(content, 'a');
  ASSERT_EQ(atLimit.size(), trellisproto::kMaxParseBytes);
  // The extra bytes 10 01 are a valid field 2, so the larger file would also be a well-formed
  // message if its size were allowed.
  for (const std::string& extra : {std::string(), hex("10 01")}) {
    FileHandle file = FileHandle::openReadWrite(path(extra.empty() ? "a" : "b"), true, true, 0600);
    ASSERT_EQ(file.write(atLimit.data(), atLimit.size()), static_cast<int32_t>(atLimit.size()));
    // In the first round there is nothing to add, and a write of no bytes is expected to return 0.
    ASSERT_EQ(file.write(extra.data(), extra.size()), static_cast<int32_t>(extra.size()));
    ASSERT_TRUE(file.seek(0, SeekOrigin::Begin));
    pb::BroadcastMessage parsed;
    EXPECT_EQ(trellisproto::parseFromFile(parsed, file), extra.empty());
  }
}

TEST_F(MessageFileTest, FailedReadIsReportedAndLogged) {
  const std::string p = path("w.tmp");
  {
    FileHandle file = FileHandle::openWrite(p, true, true, false, 0600);
    // An empty message has no bytes, so this succeeds and leaves an empty file. The inner scope
    // ends the handle's life before the file is opened again.
    ASSERT_TRUE(trellisproto::serializeToFile(pb::EmptyMessage(), file));
  }
  // An empty message parses from an empty stream, so a read error that
  // looked like the end of the file would pass unnoticed.
  FileHandle writeOnly = FileHandle::openWrite(p, false, false, false, 0600);
  pb::EmptyMessage parsed;
  EXPECT_FALSE(trellisproto::parseFromFile(parsed, writeOnly));
  // The entry has to name the path, and exactly one is expected for the failed call.
  EXPECT_EQ(log_.errors("Error during read (" + p + ")"), 1u);
}

TEST_F(MessageFileTest, FailedWriteIsReportedAndLogged) {
  const std::string p = path("r.tmp");
  { FileHandle created = FileHandle::openWrite(p, true, true, false, 0600); }
  // The file is created first because a handle for reading needs something to open. Its lack of
  // write permission is what provokes the error.
  FileHandle readOnly = FileHandle::openRead(p);
  // The answer has content, unlike an EmptyMessage, so there are bytes that the read-only handle
  // has to refuse, and the refusal must reach the return value.
  EXPECT_FALSE(trellisproto::serializeToFile(metadataAnswer(), readOnly));
  EXPECT_EQ(log_.errors("Error during write (" + p + ")"), 1u);
}

}  // namespace
