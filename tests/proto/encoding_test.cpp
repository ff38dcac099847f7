// Exact encodings: one message of every schema file built field by field, and
// the worked examples, compared byte for byte with encodings written by hand
// from the wire format. A wrong field number, label or type in a schema file
// changes these bytes.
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

// Values used throughout.
const std::string kId16 = seq(16, 0x00);     // a client id, with a zero byte
const std::string kNonce16 = seq(16, 0xF8);  // wraps through FF, 00
const std::string kKey32 = seq(32, 0x20);
const std::string kHash32 = seq(32, 0x40);
const std::string kFileId = "00112233445566778899AABBCCDDEEFF";
const std::string kOtherId = "FFEEDDCCBBAA99887766554433221100";

// --- Shared sub-messages and their bytes -----------------------------------

void fillSharedInfo(pb::RelayServerTicketSharedClientServerInfo* info) {
  info->set_session_key(kKey32);
  info->set_client_nonce_prefix(kId16);
  info->set_server_nonce_prefix(kNonce16);
  info->set_data("d");
  info->set_value(5);
}
// 34 + 18 + 18 + 3 + 2 = 75 (0x4B) bytes.
const std::string kSharedInfoBytes = hex("0A 20") + kKey32 + hex("12 10") + kId16 + hex("1A 10") +
                                     kNonce16 + hex("22 01") + "d" + hex("28 05");

void fillRelayInfo(pb::RelayServerInfo* info) {
  info->set_ticket("tkt");
  fillSharedInfo(info->mutable_shared_info());
  info->set_address("10.0.0.1");
  info->set_port(30003);
}
// 5 + 77 + 10 + 4 = 96 (0x60) bytes.
const std::string kRelayInfoBytes = hex("0A 03") + "tkt" + hex("12 4B") + kSharedInfoBytes +
                                    hex("1A 08") + "10.0.0.1" + hex("20 B3 EA 01");

void fillRelayTicket(pb::RelayServerTicket* ticket) {
  fillSharedInfo(ticket->mutable_shared_info());
  ticket->set_text("hello");
}
// 77 + 7 = 84 (0x54) bytes.
const std::string kRelayTicketBytes = hex("0A 4B") + kSharedInfoBytes + hex("12 05") + "hello";

void fillAddress1(pb::ConnectedClientIpAddressMessage* address) {
  address->set_ip_address("192.168.1.2");
  address->set_port(30001);
}
// 13 + 4 = 17 (0x11) bytes.
const std::string kAddress1Bytes = hex("0A 0B") + "192.168.1.2" + hex("10 B1 EA 01");
// 10 (0x0A) bytes.
const std::string kAddress2Bytes = hex("0A 08") + "10.0.0.7";

void fillClient1(pb::ConnectedClientMessage* client) {
  client->set_client_id(kId16);
  fillAddress1(client->add_addresses());
  client->add_addresses()->set_ip_address("10.0.0.7");
}
// 18 + 19 + 12 = 49 (0x31) bytes.
const std::string kClient1Bytes =
    hex("0A 10") + kId16 + hex("12 11") + kAddress1Bytes + hex("12 0A") + kAddress2Bytes;

void fillExistanceFile1(pb::RequestFileExistanceFileMessage* file) {
  file->set_file_id(kFileId);
  file->set_mtime(0x0102030405060708);
  file->set_forced(true);
}
// 34 + 9 + 2 = 45 (0x2D) bytes.
const std::string kExistanceFile1Bytes =
    hex("0A 20") + kFileId + hex("11 08 07 06 05 04 03 02 01") + hex("18 01");
const std::string kExistanceFile2Bytes =
    hex("0A 20") + kOtherId + hex("11 E8 03 00 00 00 00 00 00") + hex("18 00");

void fillFileInfo(pb::UpdatedMetadataFileInfoMessage* file) {
  file->set_id(kFileId);
  file->set_name("report");
  file->set_extension("pdf");
  file->set_size(uint64_t{1} << 63);  // at the top of the unsigned range
  file->set_ftime(1700000000000);
  file->set_mtime(1700000001000);
  file->set_globaltime(1700000002000);
  file->set_expired(false);
  file->add_labels("Folder/Work");
  file->add_labels("tag");
}
// 34 + 8 + 5 + 4 * 9 + 2 + 13 + 5 = 103 (0x67) bytes.
const std::string kFileInfoBytes =
    hex("0A 20") + kFileId + hex("12 06") + "report" + hex("1A 03") + "pdf" +
    hex("21 00 00 00 00 00 00 00 80") + hex("29 00 68 E5 CF 8B 01 00 00") +
    hex("31 E8 6B E5 CF 8B 01 00 00") + hex("39 D0 6F E5 CF 8B 01 00 00") + hex("40 00") +
    hex("4A 0B") + "Folder/Work" + hex("4A 03") + "tag";

void fillLabelInfo(pb::UpdatedMetadataLabelInfoMessage* label) {
  label->set_id(kOtherId);
  label->set_label("Folder/Work");
  label->set_active(true);
  label->set_globaltime(1700000003000);
}
// 34 + 13 + 2 + 9 = 58 (0x3A) bytes.
const std::string kLabelInfoBytes = hex("0A 20") + kOtherId + hex("12 0B") + "Folder/Work" +
                                    hex("18 01") + hex("21 B8 73 E5 CF 8B 01 00 00");

// --- The table --------------------------------------------------------------

struct EncodingCase {
  const char* name;  // test name; also the class name unless typeName is set
  std::function<std::unique_ptr<MessageLite>()> build;
  std::string expected;
  const char* typeName = nullptr;
};

template <class Message>
std::function<std::unique_ptr<MessageLite>()> builder(std::function<void(Message&)> fill) {
  return [fill] {
    auto message = std::make_unique<Message>();
    fill(*message);
    return std::unique_ptr<MessageLite>(std::move(message));
  };
}

template <class Message>
std::function<std::unique_ptr<MessageLite>()> builder(void (*fill)(Message*)) {
  return builder<Message>(std::function<void(Message&)>([fill](Message& m) { fill(&m); }));
}

const EncodingCase kEncodingCases[] = {
    // auth_client_init_handshake
    {"AuthClientInitHandshakeMessage", builder<pb::AuthClientInitHandshakeMessage>([](auto& m) {
       m.set_session_key(kKey32);
       m.set_nonce_prefix(kId16);
       m.set_client_type(pb::CLIENT_TYPE_DESKTOP);
       m.set_client_info_2("Windows 10");
       m.set_client_info_3("host 1.0");
       m.set_protocol_version(1);
     }),
     hex("0A 20") + kKey32 + hex("12 10") + kId16 + hex("18 01") + hex("22 0A") + "Windows 10" +
         hex("2A 08") + "host 1.0" + hex("30 01")},
    // auth_client_signin_request (every field, to pin all five numbers)
    {"AuthClientSigninRequest", builder<pb::AuthClientSigninRequest>([](auto& m) {
       m.set_email("a@b.c");
       m.set_client_id(kId16);
       m.set_password_hash(kHash32);
       m.set_account_key(kKey32);
       m.set_challenge(kNonce16);
     }),
     hex("0A 05") + "a@b.c" + hex("12 10") + kId16 + hex("1A 20") + kHash32 + hex("22 20") +
         kKey32 + hex("2A 10") + kNonce16},
    // auth_client_signup_request
    {"AuthClientSignupRequest", builder<pb::AuthClientSignupRequest>([](auto& m) {
       m.set_email("a@b.c");
       m.set_password_hash(kHash32);
       m.set_client_id(kId16);
       m.set_challenge(kNonce16);
     }),
     hex("0A 05") + "a@b.c" + hex("12 20") + kHash32 + hex("1A 10") + kId16 + hex("22 10") +
         kNonce16},
    // auth_server_challenge
    {"AuthServerChallengeMessage", builder<pb::AuthServerChallengeMessage>([](auto& m) {
       m.set_challenge(kNonce16);
       m.set_value(300);
     }),
     hex("0A 10") + kNonce16 + hex("10 AC 02")},
    {"AuthServerChallengeMessage_ChallengeOnly",
     builder<pb::AuthServerChallengeMessage>([](auto& m) { m.set_challenge(kNonce16); }),
     hex("0A 10") + kNonce16, "AuthServerChallengeMessage"},
    // auth_server_signin_failed
    {"AuthServerSigninFailed", builder<pb::AuthServerSigninFailed>([](auto& m) {
       m.set_reason(pb::AuthServerSigninFailed::CONNECT);
     }),
     hex("08 7E")},
    {"AuthServerSigninFailed_EmailFree", builder<pb::AuthServerSigninFailed>([](auto& m) {
       m.set_reason(pb::AuthServerSigninFailed::EMAIL_FREE);
     }),
     hex("08 02"), "AuthServerSigninFailed"},
    // auth_server_signin_response
    {"AuthServerSigninResponse", builder<pb::AuthServerSigninResponse>([](auto& m) {
       m.set_lan_key_material(kHash32);
       m.set_account_key(kKey32);
       fillRelayInfo(m.mutable_relay_server_info());
     }),
     hex("0A 20") + kHash32 + hex("12 20") + kKey32 + hex("1A 60") + kRelayInfoBytes},
    // auth_server_signup_failed
    {"AuthServerSignupFailed", builder<pb::AuthServerSignupFailed>([](auto& m) {
       m.set_reason(pb::AuthServerSignupFailed::SERVER);
     }),
     hex("08 7F")},
    // auth_server_signup_response
    {"AuthServerSignupResponse", builder<pb::AuthServerSignupResponse>([](auto& m) {
       m.set_lan_key_material(kHash32);
       m.set_account_key(kKey32);
       fillRelayInfo(m.mutable_relay_server_info());
       m.set_already_registered(true);
     }),
     hex("0A 20") + kHash32 + hex("12 20") + kKey32 + hex("1A 60") + kRelayInfoBytes +
         hex("20 01")},
    // broadcast_message: the 24-byte announcement
    {"BroadcastMessage", builder<pb::BroadcastMessage>([](auto& m) {
       m.set_client_id(kId16);
       m.set_protocol_version(1);
       m.set_tcp_port(30001);
     }),
     hex("0A 10") + kId16 + hex("10 01") + hex("18 B1 EA 01")},
    // connected_clients_message
    {"ConnectedClientsMessage", builder<pb::ConnectedClientsMessage>([](auto& m) {
       fillClient1(m.add_clients());
       m.add_clients()->set_client_id(kNonce16);
     }),
     hex("0A 31") + kClient1Bytes + hex("0A 12") + hex("0A 10") + kNonce16},
    {"ConnectedClientMessage", builder<pb::ConnectedClientMessage>(fillClient1), kClient1Bytes},
    {"ConnectedClientIpAddressMessage", builder<pb::ConnectedClientIpAddressMessage>(fillAddress1),
     kAddress1Bytes},
    // empty_message
    {"EmptyMessage", builder<pb::EmptyMessage>([](auto&) {}), ""},
    // file_existance_message
    {"FileExistanceMessage", builder<pb::FileExistanceMessage>([](auto& m) {
       m.add_file_ids(kFileId);
       m.add_file_ids(kOtherId);
     }),
     hex("0A 20") + kFileId + hex("0A 20") + kOtherId},
    // file_transfer_message
    {"FileTransferMessage", builder<pb::FileTransferMessage>([](auto& m) {
       m.set_file_id(kFileId);
       m.set_path("/tmp/x.tmp");
       m.set_failed(true);
     }),
     hex("0A 20") + kFileId + hex("12 0A") + "/tmp/x.tmp" + hex("18 01")},
    {"FileTransferMessage_EmptyIdIsStillWritten",
     builder<pb::FileTransferMessage>([](auto& m) { m.set_file_id(""); }), hex("0A 00"),
     "FileTransferMessage"},
    // notify_finished_download_files_message
    {"NotifyFinishedDownloadFilesMessage",
     builder<pb::NotifyFinishedDownloadFilesMessage>([](auto&) {}), ""},
    // notify_updated_metadata_message: the 34-byte notification
    {"NotifyUpdatedMetadataMessage",
     builder<pb::NotifyUpdatedMetadataMessage>([](auto& m) { m.set_database_id(kFileId); }),
     hex("0A 20") + kFileId},
    // peer_to_peer_confirm_handshake
    {"PeerToPeerConfirmHandshake", builder<pb::PeerToPeerConfirmHandshake>([](auto& m) {
       m.set_protocol_version(1);
       m.set_identity(kId16);
       m.set_connection_identity(kNonce16);
     }),
     hex("08 01") + hex("12 10") + kId16 + hex("1A 10") + kNonce16},
    // peer_to_peer_init_handshake: the 38-byte handshake
    {"PeerToPeerInitHandshake", builder<pb::PeerToPeerInitHandshake>([](auto& m) {
       m.set_protocol_version(1);
       m.set_identity(kId16);
       m.set_connection_identity(kNonce16);
     }),
     hex("08 01") + hex("12 10") + kId16 + hex("1A 10") + kNonce16},
    // relay_server_ticket
    {"RelayServerInfo", builder<pb::RelayServerInfo>(fillRelayInfo), kRelayInfoBytes},
    {"RelayServerTicket", builder<pb::RelayServerTicket>(fillRelayTicket), kRelayTicketBytes},
    {"RelayServerTicketSharedClientServerInfo",
     builder<pb::RelayServerTicketSharedClientServerInfo>(fillSharedInfo), kSharedInfoBytes},
    {"RelayServerTicketForChildProcess", builder<pb::RelayServerTicketForChildProcess>([](auto& m) {
       fillRelayTicket(m.mutable_ticket());
       m.set_text("text");
       m.set_data(std::string("\x00\xFF", 2));
     }),
     hex("0A 54") + kRelayTicketBytes + hex("12 04") + "text" + hex("1A 02 00 FF")},
    // request_download_files_message
    {"RequestDownloadFilesMessage", builder<pb::RequestDownloadFilesMessage>([](auto&) {}), ""},
    // request_file_existance_message
    {"RequestFileExistanceMessage", builder<pb::RequestFileExistanceMessage>([](auto& m) {
       fillExistanceFile1(m.add_files());
       auto* second = m.add_files();
       second->set_file_id(kOtherId);
       second->set_mtime(1000);
       second->set_forced(false);
     }),
     hex("0A 2D") + kExistanceFile1Bytes + hex("0A 2D") + kExistanceFile2Bytes},
    {"RequestFileExistanceFileMessage",
     builder<pb::RequestFileExistanceFileMessage>(fillExistanceFile1), kExistanceFile1Bytes},
    // request_file_transfer_message: the 43-byte request
    {"RequestFileTransferMessage", builder<pb::RequestFileTransferMessage>([](auto& m) {
       m.set_file_id(kFileId);
       m.set_mtime(1700000001000);
     }),
     hex("0A 20") + kFileId + hex("11 E8 6B E5 CF 8B 01 00 00")},
    // request_updated_metadata_message
    {"RequestUpdatedMetadataMessage", builder<pb::RequestUpdatedMetadataMessage>([](auto& m) {
       m.set_database_id(kFileId);
       m.set_since(1700000000000);
     }),
     hex("0A 20") + kFileId + hex("11 00 68 E5 CF 8B 01 00 00")},
    // slave_connection_request: the 20-byte request, data present and empty
    {"SlaveConnectionRequest", builder<pb::SlaveConnectionRequest>([](auto& m) {
       m.set_peer_client_id(kId16);
       m.set_data("");
     }),
     hex("0A 10") + kId16 + hex("12 00")},
    {"SlaveConnectionChallege",
     builder<pb::SlaveConnectionChallege>([](auto& m) { m.set_data("\x01\x02"); }),
     hex("0A 02 01 02")},
    // slave_connection_ticket: the 36-byte ticket
    {"SlaveConnectionTicket", builder<pb::SlaveConnectionTicket>([](auto& m) {
       m.set_ticket_part_1(kId16);
       m.set_ticket_part_2(kNonce16);
     }),
     hex("0A 10") + kId16 + hex("12 10") + kNonce16},
    // sync_layer_goodbye_message
    {"SyncLayerGoodbyeMessage", builder<pb::SyncLayerGoodbyeMessage>([](auto&) {}), ""},
    // sync_layer_welcome_message: false values are present and written
    {"SyncLayerWelcomeMessage", builder<pb::SyncLayerWelcomeMessage>([](auto& m) {
       m.set_internet(true);
       m.set_mobile(true);
       m.set_workstation(false);
       m.set_local_mobile(false);
     }),
     hex("08 01 10 01 18 00 20 00")},
    // synthetic_fd_message: a negative int32 takes ten bytes
    {"SyntheticFdMessage", builder<pb::SyntheticFdMessage>([](auto& m) {
       m.set_value(-2);
       m.set_flag(true);
     }),
     hex("08 FE FF FF FF FF FF FF FF FF 01 10 01")},
    // updated_metadata_message
    {"UpdatedMetadataMessage", builder<pb::UpdatedMetadataMessage>([](auto& m) {
       m.set_database_id(kFileId);
       m.set_time(1700000004000);
       fillFileInfo(m.add_files());
       fillLabelInfo(m.add_labels());
     }),
     hex("0A 20") + kFileId + hex("11 A0 77 E5 CF 8B 01 00 00") + hex("1A 67") + kFileInfoBytes +
         hex("22 3A") + kLabelInfoBytes},
    {"UpdatedMetadataMessage_NoRows", builder<pb::UpdatedMetadataMessage>([](auto& m) {
       m.set_database_id(kFileId);
       m.set_time(0);
     }),
     hex("0A 20") + kFileId + hex("11 00 00 00 00 00 00 00 00"), "UpdatedMetadataMessage"},
    {"UpdatedMetadataFileInfoMessage", builder<pb::UpdatedMetadataFileInfoMessage>(fillFileInfo),
     kFileInfoBytes},
    {"UpdatedMetadataLabelInfoMessage", builder<pb::UpdatedMetadataLabelInfoMessage>(fillLabelInfo),
     kLabelInfoBytes},
    // welcome_message
    {"WelcomeMessage", builder<pb::WelcomeMessage>([](auto& m) {
       m.set_client_info_3("3.1");
       m.set_client_info_1("Trellis");
       m.set_client_info_2("Windows 11");
       m.set_mobile_internet(false);
       m.set_workstation(true);
     }),
     hex("0A 03") + "3.1" + hex("12 07") + "Trellis" + hex("1A 0A") + "Windows 11" +
         hex("20 00 28 01")},
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class EncodingTest : public testing::TestWithParam<EncodingCase> {};

std::string serialized(const MessageLite& message) {
  std::string out;
  EXPECT_TRUE(trellisproto::serializeToString(message, &out));
  return out;
}

TEST_P(EncodingTest, SerialisesToTheHandWrittenBytes) {
  const EncodingCase& c = GetParam();
  std::unique_ptr<MessageLite> message = c.build();
  EXPECT_EQ(toHex(serialized(*message)), toHex(c.expected));
  EXPECT_EQ(message->ByteSizeLong(), c.expected.size());
  EXPECT_EQ(message->GetTypeName(),
            std::string("trellisproto.proto.") + (c.typeName ? c.typeName : c.name));
}

TEST_P(EncodingTest, ParsesBackToTheSameBytes) {
  const EncodingCase& c = GetParam();
  std::unique_ptr<MessageLite> parsed(c.build()->New());
  ASSERT_TRUE(trellisproto::parseFromString(*parsed, c.expected));
  EXPECT_EQ(toHex(serialized(*parsed)), toHex(c.expected));
}

TEST_P(EncodingTest, UndeclaredFieldsAreDroppedAfterParsing) {
  const EncodingCase& c = GetParam();
  // Field 15 as a varint, field 100 length-delimited, field 9 as fixed32:
  // numbers no message declares in those wire types.
  const std::string unknown = hex("78 05") + hex("A2 06 01") + "x" + hex("4D 01 02 03 04");
  std::unique_ptr<MessageLite> parsed(c.build()->New());
  ASSERT_TRUE(trellisproto::parseFromString(*parsed, unknown + c.expected + unknown));
  EXPECT_EQ(toHex(serialized(*parsed)), toHex(c.expected));
  EXPECT_EQ(parsed->ByteSizeLong(), c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(EveryFile, EncodingTest, testing::ValuesIn(kEncodingCases),
                         [](const testing::TestParamInfo<EncodingCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
