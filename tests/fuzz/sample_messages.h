// The message codes that arrive with a protobuf body from a peer or a
// server, and a filled message of each, for the seed corpora of the targets
// that parse bodies. Header-only; used by one target per program.
#pragma once

#include <google/protobuf/message_lite.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/message_factory.h"
#include "trellisproto/messages.h"

namespace fuzzsamples {

using trellisproto::MessageType;
namespace pb = trellisproto::proto;

// Every code a peer, the control server or the authentication server sends
// with a message body (the raw streaming codes and 8006 carry none).
inline const std::vector<MessageType>& receivedMessageTypes() {
  static const std::vector<MessageType> types = {
      trellisproto::MSG_PEER_TO_PEER_INIT_HANDSHAKE,
      trellisproto::MSG_PEER_TO_PEER_CONFIRM_HANDSHAKE,
      trellisproto::MSG_WELCOME,
      trellisproto::MSG_NOTIFY_UPDATED_METADATA,
      trellisproto::MSG_REQUEST_UPDATED_METADATA,
      trellisproto::MSG_UPDATED_METADATA,
      trellisproto::MSG_REQUEST_FILE_EXISTANCE,
      trellisproto::MSG_FILE_EXISTANCE,
      trellisproto::MSG_REQUEST_DOWNLOAD_FILES,
      trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES,
      trellisproto::MSG_REQUEST_FILE_TRANSFER,
      trellisproto::MSG_FILE_TRANSFER,
      trellisproto::MSG_SLAVE_CONNECTION_TICKET,
      trellisproto::MSG_CLIENTS_CONNECTED,
      trellisproto::MSG_CLIENTS_CONNECTED_ALT,
      trellisproto::MSG_CLIENTS_DISCONNECTED,
      trellisproto::MSG_RELAY_CONNECTION_REQUEST,
      trellisproto::MSG_AUTH_SERVER_CHALLENGE,
      trellisproto::MSG_AUTH_SERVER_SIGNUP_RESPONSE,
      trellisproto::MSG_AUTH_SERVER_SIGNUP_FAILED,
      trellisproto::MSG_AUTH_SERVER_SIGNIN_RESPONSE,
      trellisproto::MSG_AUTH_SERVER_SIGNIN_FAILED,
  };
  return types;
}

// The code an input names: a selector byte below the number of received
// codes picks one of them; any other selector takes the code from the next 4
// bytes (big-endian), so unknown codes and codes without a body are tried too.
inline MessageType pickMessageType(FuzzInput& input) {
  const auto& types = receivedMessageTypes();
  const uint8_t selector = input.byte();
  return selector < types.size() ? types[selector] : static_cast<MessageType>(input.u32());
}

// Calls `seed` with the selector byte, a seed name ("code-<code>") and the
// code, for every received code.
inline void forEachReceivedType(
    const std::function<void(const std::string&, const std::string&, MessageType)>& seed) {
  const auto& types = receivedMessageTypes();
  for (size_t i = 0; i < types.size(); ++i) {
    seed(std::string(1, static_cast<char>(i)), "code-" + std::to_string(types[i]), types[i]);
  }
}

inline std::string bytes16(char first) {
  std::string out;
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<char>(first + i));
  return out;
}

inline void fillRelayInfo(pb::RelayServerInfo& info) {
  info.set_ticket(bytes16('t') + bytes16('T'));
  pb::RelayServerTicketSharedClientServerInfo* shared = info.mutable_shared_info();
  shared->set_session_key(bytes16('k') + bytes16('K'));
  shared->set_client_nonce_prefix(bytes16('c'));
  shared->set_server_nonce_prefix(bytes16('s'));
  shared->set_data("relay data");
  shared->set_value(0x1122334455667788ull);
  info.set_address("127.0.0.1");
  info.set_port(30003);
}

inline void fillMetadata(pb::UpdatedMetadataMessage& message) {
  message.set_database_id("0123456789ABCDEF0123456789ABCDEF");
  message.set_time(1'700'000'000'000ull);
  pb::UpdatedMetadataFileInfoMessage* file = message.add_files();
  file->set_id("00112233445566778899AABBCCDDEEFF");
  file->set_name("report");
  file->set_extension("pdf");
  file->set_size(4096);
  file->set_ftime(1'600'000'000'000ull);
  file->set_mtime(1'600'000'001'000ull);
  file->set_globaltime(1'700'000'000'000ull);
  file->set_expired(false);
  file->add_labels("Folder/Work");
  file->add_labels("Tag/urgent");
  pb::UpdatedMetadataLabelInfoMessage* label = message.add_labels();
  label->set_id("FFEEDDCCBBAA99887766554433221100");
  label->set_label("Tag/urgent");
  label->set_active(true);
  label->set_globaltime(1'700'000'000'000ull);
}

// A message of the class carried under `type`, with every field set; null
// for a code without a body.
inline std::unique_ptr<google::protobuf::MessageLite> sampleMessage(MessageType type) {
  using trellisproto::createMessageForType;
  std::unique_ptr<google::protobuf::MessageLite> message = createMessageForType(type);
  if (!message) return nullptr;
  google::protobuf::MessageLite* m = message.get();
  if (auto* p = dynamic_cast<pb::PeerToPeerInitHandshake*>(m)) {
    p->set_protocol_version(3);
    p->set_identity(bytes16('i'));
    p->set_connection_identity(bytes16('j'));
  } else if (auto* p = dynamic_cast<pb::PeerToPeerConfirmHandshake*>(m)) {
    p->set_protocol_version(3);
    p->set_identity(bytes16('i'));
    p->set_connection_identity(bytes16('j'));
  } else if (auto* p = dynamic_cast<pb::WelcomeMessage*>(m)) {
    p->set_client_info_3("Laptop");
    p->set_client_info_1("Trellis");
    p->set_client_info_2("1.0");
    p->set_mobile_internet(false);
    p->set_workstation(true);
  } else if (auto* p = dynamic_cast<pb::NotifyUpdatedMetadataMessage*>(m)) {
    p->set_database_id("0123456789ABCDEF0123456789ABCDEF");
  } else if (auto* p = dynamic_cast<pb::RequestUpdatedMetadataMessage*>(m)) {
    p->set_database_id("0123456789ABCDEF0123456789ABCDEF");
    p->set_since(1'700'000'000'000ull);
  } else if (auto* p = dynamic_cast<pb::UpdatedMetadataMessage*>(m)) {
    fillMetadata(*p);
  } else if (auto* p = dynamic_cast<pb::RequestFileExistanceMessage*>(m)) {
    pb::RequestFileExistanceFileMessage* file = p->add_files();
    file->set_file_id("00112233445566778899AABBCCDDEEFF");
    file->set_mtime(1'600'000'001'000ull);
    file->set_forced(true);
  } else if (auto* p = dynamic_cast<pb::FileExistanceMessage*>(m)) {
    p->add_file_ids("00112233445566778899AABBCCDDEEFF");
    p->add_file_ids("FFEEDDCCBBAA99887766554433221100");
  } else if (auto* p = dynamic_cast<pb::RequestFileTransferMessage*>(m)) {
    p->set_file_id("00112233445566778899AABBCCDDEEFF");
    p->set_mtime(1'600'000'001'000ull);
  } else if (auto* p = dynamic_cast<pb::FileTransferMessage*>(m)) {
    p->set_file_id("00112233445566778899AABBCCDDEEFF");
  } else if (auto* p = dynamic_cast<pb::SlaveConnectionTicket*>(m)) {
    p->set_ticket_part_1(bytes16('a'));
    p->set_ticket_part_2(bytes16('b'));
  } else if (auto* p = dynamic_cast<pb::ConnectedClientsMessage*>(m)) {
    pb::ConnectedClientMessage* client = p->add_clients();
    client->set_client_id(bytes16('c'));
    pb::ConnectedClientIpAddressMessage* address = client->add_addresses();
    address->set_ip_address("127.0.0.1");
    address->set_port(30001);
  } else if (auto* p = dynamic_cast<pb::AuthServerChallengeMessage*>(m)) {
    p->set_challenge(bytes16('h') + bytes16('H'));
    p->set_value(7);
  } else if (auto* p = dynamic_cast<pb::AuthServerSignupResponse*>(m)) {
    p->set_lan_key_material(bytes16('l') + bytes16('L'));
    p->set_account_key(bytes16('a') + bytes16('A'));
    fillRelayInfo(*p->mutable_relay_server_info());
    p->set_already_registered(false);
  } else if (auto* p = dynamic_cast<pb::AuthServerSignupFailed*>(m)) {
    p->set_reason(pb::AuthServerSignupFailed::EMAIL_EXISTS);
  } else if (auto* p = dynamic_cast<pb::AuthServerSigninResponse*>(m)) {
    p->set_lan_key_material(bytes16('l') + bytes16('L'));
    p->set_account_key(bytes16('a') + bytes16('A'));
    fillRelayInfo(*p->mutable_relay_server_info());
  } else if (auto* p = dynamic_cast<pb::AuthServerSigninFailed*>(m)) {
    p->set_reason(pb::AuthServerSigninFailed::AUTHENTICATION_DENIED);
  }
  return message;
}

// The serialised sample of `type`; "" for a code without a body.
inline std::string sampleBody(MessageType type) {
  std::string body;
  if (auto message = sampleMessage(type)) trellisproto::serializeToString(*message, &body);
  return body;
}

}  // namespace fuzzsamples
