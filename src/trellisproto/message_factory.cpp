#include "trellisproto/message_factory.h"

#include "trellisproto/message_codec.h"
#include "trellisproto/messages.h"

namespace trellisproto {

namespace {

template <class Message>
std::unique_ptr<google::protobuf::MessageLite> make() {
  return std::make_unique<Message>();
}

// The codes whose class is the same on the wire and in-process: the sync
// exchange between two sync engines.
std::unique_ptr<google::protobuf::MessageLite> createSyncMessage(MessageType type) {
  switch (type) {
    case MSG_NOTIFY_UPDATED_METADATA:
      return make<proto::NotifyUpdatedMetadataMessage>();
    case MSG_REQUEST_UPDATED_METADATA:
      return make<proto::RequestUpdatedMetadataMessage>();
    case MSG_UPDATED_METADATA:
      return make<proto::UpdatedMetadataMessage>();
    case MSG_REQUEST_FILE_EXISTANCE:
      return make<proto::RequestFileExistanceMessage>();
    case MSG_FILE_EXISTANCE:
      return make<proto::FileExistanceMessage>();
    case MSG_REQUEST_DOWNLOAD_FILES:
      return make<proto::RequestDownloadFilesMessage>();
    case MSG_NOTIFY_FINISHED_DOWNLOAD_FILES:
      return make<proto::NotifyFinishedDownloadFilesMessage>();
    case MSG_REQUEST_FILE_TRANSFER:
      return make<proto::RequestFileTransferMessage>();
    case MSG_FILE_TRANSFER:
      return make<proto::FileTransferMessage>();
    default:
      return nullptr;
  }
}

std::unique_ptr<google::protobuf::MessageLite> createWireMessage(MessageType type) {
  switch (type) {
    case MSG_PEER_TO_PEER_INIT_HANDSHAKE:
      return make<proto::PeerToPeerInitHandshake>();
    case MSG_PEER_TO_PEER_CONFIRM_HANDSHAKE:
      return make<proto::PeerToPeerConfirmHandshake>();
    case MSG_WELCOME:
      return make<proto::WelcomeMessage>();
    case MSG_SLAVE_CONNECTION_TICKET:
      return make<proto::SlaveConnectionTicket>();
    case MSG_CLIENTS_CONNECTED:
    case MSG_CLIENTS_CONNECTED_ALT:
    case MSG_CLIENTS_DISCONNECTED:
    case MSG_RELAY_CONNECTION_REQUEST:
      return make<proto::ConnectedClientsMessage>();
    case MSG_SLAVE_CONNECTION_REQUEST:
      return make<proto::SlaveConnectionRequest>();
    case MSG_USER_ACTIVE:
      return make<proto::EmptyMessage>();
    case MSG_AUTH_SERVER_CHALLENGE:
      return make<proto::AuthServerChallengeMessage>();
    case MSG_AUTH_SERVER_SIGNUP_RESPONSE:
      return make<proto::AuthServerSignupResponse>();
    case MSG_AUTH_SERVER_SIGNUP_FAILED:
      return make<proto::AuthServerSignupFailed>();
    case MSG_AUTH_SERVER_SIGNIN_RESPONSE:
      return make<proto::AuthServerSigninResponse>();
    case MSG_AUTH_SERVER_SIGNIN_FAILED:
      return make<proto::AuthServerSigninFailed>();
    case MSG_AUTH_CLIENT_INIT_HANDSHAKE:
      return make<proto::AuthClientInitHandshakeMessage>();
    case MSG_AUTH_CLIENT_SIGNUP_REQUEST:
      return make<proto::AuthClientSignupRequest>();
    case MSG_AUTH_CLIENT_SIGNIN_REQUEST:
    case MSG_AUTH_CLIENT_SIGNIN_WITH_ACCOUNT_KEY:
      return make<proto::AuthClientSigninRequest>();
    default:
      return createSyncMessage(type);
  }
}

std::unique_ptr<google::protobuf::MessageLite> createInProcessMessage(MessageType type) {
  switch (type) {
    case MSG_WELCOME:
      return make<proto::SyncLayerWelcomeMessage>();
    case MSG_SYNC_LAYER_GOODBYE:
      return make<proto::SyncLayerGoodbyeMessage>();
    default:
      return createSyncMessage(type);
  }
}

}  // namespace

std::unique_ptr<google::protobuf::MessageLite> createMessageForType(MessageType type,
                                                                    MessageOrigin origin) {
  return origin == MessageOrigin::Wire ? createWireMessage(type) : createInProcessMessage(type);
}

std::unique_ptr<google::protobuf::MessageLite> parseMessageForType(MessageType type,
                                                                   const void* body, size_t size) {
  std::unique_ptr<google::protobuf::MessageLite> message = createWireMessage(type);
  if (message == nullptr || !parseFromArray(*message, body, size)) return nullptr;
  return message;
}

}  // namespace trellisproto
