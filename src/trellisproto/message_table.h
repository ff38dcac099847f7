// The facts of every message, once: each MessageType code with the class its
// body has on the wire and inside the process, and the categories it belongs
// to. Everything else about codes is made from this table: the enum and the
// category predicates (message_type.h), the names (message_type.cpp), the
// factories (message_factory.cpp). A new message type is one row here, its
// .proto file, and its name in TRELLIS_PROTO_NAMES (CMakeLists.txt of this
// folder); the code that handles it is then the only other change.
//
// TRELLIS_MESSAGE_TYPES(X) calls
//   X(name, code, wire class, in-process class, categories)
// once per code, in code order:
//   wire class        the trellisproto::proto class of the body of a packet
//                     under this code, or None when no protobuf body travels
//                     (code-only packets, raw bytes, a body never read);
//   in-process class  the class of the message in a record between the
//                     network layer and the sync engine, or None when no
//                     record of this code carries a message;
//   categories        kSyncExchange and kLongMessageInner joined with |, or
//                     kNoCategory (see MessageCategory in message_type.h).
//
// Only the preprocessor reads this file; it includes nothing.
#pragma once

// clang-format off
#define TRELLIS_MESSAGE_TYPES(X)                                                                 \
  /* Peer link handshake (both ways). */                                                         \
  X(MSG_PEER_TO_PEER_INIT_HANDSHAKE, 1, PeerToPeerInitHandshake, None, kNoCategory)              \
  X(MSG_PEER_TO_PEER_CONFIRM_HANDSHAKE, 2, PeerToPeerConfirmHandshake, None, kNoCategory)        \
  /* Any TCP connection, both ways; the code alone, no body. */                                  \
  X(MSG_PING, 100, None, None, kNoCategory)                                                      \
  X(MSG_PONG, 101, None, None, kNoCategory)                                                      \
  /* Peer link after the handshake, both ways. The welcome's class differs */                    \
  /* between the wire and the record the sync engine receives. */                                \
  X(MSG_WELCOME, 1000, WelcomeMessage, SyncLayerWelcomeMessage, kLongMessageInner)               \
  X(MSG_NOTIFY_UPDATED_METADATA, 1001, NotifyUpdatedMetadataMessage,                             \
    NotifyUpdatedMetadataMessage, kSyncExchange | kLongMessageInner)                             \
  X(MSG_REQUEST_UPDATED_METADATA, 1002, RequestUpdatedMetadataMessage,                           \
    RequestUpdatedMetadataMessage, kSyncExchange | kLongMessageInner)                            \
  X(MSG_UPDATED_METADATA, 1003, UpdatedMetadataMessage, UpdatedMetadataMessage,                  \
    kSyncExchange | kLongMessageInner)                                                           \
  X(MSG_REQUEST_FILE_EXISTANCE, 1100, RequestFileExistanceMessage, RequestFileExistanceMessage,  \
    kSyncExchange | kLongMessageInner)                                                           \
  X(MSG_FILE_EXISTANCE, 1101, FileExistanceMessage, FileExistanceMessage,                        \
    kSyncExchange | kLongMessageInner)                                                           \
  X(MSG_REQUEST_DOWNLOAD_FILES, 1102, RequestDownloadFilesMessage, RequestDownloadFilesMessage,  \
    kSyncExchange | kLongMessageInner)                                                           \
  X(MSG_NOTIFY_FINISHED_DOWNLOAD_FILES, 1103, NotifyFinishedDownloadFilesMessage,                \
    NotifyFinishedDownloadFilesMessage, kSyncExchange | kLongMessageInner)                       \
  X(MSG_REQUEST_FILE_TRANSFER, 2000, RequestFileTransferMessage, RequestFileTransferMessage,     \
    kSyncExchange | kLongMessageInner)                                                           \
  /* On the wire file_id only; in-process the send order (file_id, path) or */                   \
  /* the receipt report (file_id, path or failed). */                                            \
  X(MSG_FILE_TRANSFER, 2001, FileTransferMessage, FileTransferMessage, kLongMessageInner)        \
  /* Raw file bytes: a full packet, more follows. */                                             \
  X(MSG_FILE_TRANSFER_DATA, 2002, None, None, kNoCategory)                                       \
  /* Raw file bytes: the rest of the file (maybe none). */                                       \
  X(MSG_FILE_TRANSFER_END, 2003, None, None, kNoCategory)                                        \
  X(MSG_FILE_TRANSFER_ABORT, 2004, None, None, kNoCategory)                                      \
  /* In-process only, network layer to the sync engine: the peer is gone. */                     \
  X(MSG_SYNC_LAYER_GOODBYE, 3000, None, SyncLayerGoodbyeMessage, kNoCategory)                    \
  /* In-process only, network layer to the sync engine, no message: the */                       \
  /* peer's link has written what was queued. */                                                 \
  X(MSG_SYNC_LAYER_QUEUE_WRITTEN, 3001, None, None, kNoCategory)                                 \
  /* Control connection (server to client) and relayed peer link opening. */                    \
  /* On a relay opening the body of 5001 is the raw 32-byte ticket (part 1 */                    \
  /* then part 2), not a message. */                                                             \
  X(MSG_SLAVE_CONNECTION_TICKET, 5001, SlaveConnectionTicket, None, kNoCategory)                 \
  X(MSG_CLIENTS_CONNECTED, 5002, ConnectedClientsMessage, None, kNoCategory)                     \
  X(MSG_CLIENTS_CONNECTED_ALT, 5003, ConnectedClientsMessage, None, kNoCategory)                 \
  /* Client to relay server. */                                                                  \
  X(MSG_SLAVE_CONNECTION_REQUEST, 5004, SlaveConnectionRequest, None, kNoCategory)               \
  X(MSG_CLIENTS_DISCONNECTED, 5005, ConnectedClientsMessage, None, kNoCategory)                  \
  X(MSG_RELAY_CONNECTION_REQUEST, 5006, ConnectedClientsMessage, None, kNoCategory)              \
  /* Client to server. */                                                                        \
  X(MSG_USER_ACTIVE, 5007, EmptyMessage, None, kNoCategory)                                      \
  /* A message too large for one packet, on a peer link: the inner */                            \
  /* message's 4-byte big-endian code, then the raw bytes of the serialised */                   \
  /* inner message (more follows), then the remaining bytes (maybe none). */                     \
  X(MSG_LONG_MESSAGE_BEGIN, 7000, None, None, kNoCategory)                                       \
  X(MSG_LONG_MESSAGE_PART, 7001, None, None, kNoCategory)                                        \
  X(MSG_LONG_MESSAGE_END, 7002, None, None, kNoCategory)                                         \
  /* Authentication connection, server to client; the body of 8006 is not */                     \
  /* read. */                                                                                    \
  X(MSG_AUTH_SERVER_CHALLENGE, 8001, AuthServerChallengeMessage, None, kNoCategory)              \
  X(MSG_AUTH_SERVER_SIGNUP_RESPONSE, 8002, AuthServerSignupResponse, None, kNoCategory)          \
  X(MSG_AUTH_SERVER_SIGNUP_FAILED, 8003, AuthServerSignupFailed, None, kNoCategory)              \
  X(MSG_AUTH_SERVER_SIGNIN_RESPONSE, 8004, AuthServerSigninResponse, None, kNoCategory)          \
  X(MSG_AUTH_SERVER_SIGNIN_FAILED, 8005, AuthServerSigninFailed, None, kNoCategory)              \
  X(MSG_AUTH_SERVER_PROTOCOL_MISMATCH, 8006, None, None, kNoCategory)                            \
  /* Authentication connection, client to server; 8107 carries the */                            \
  /* password hash, 8108 the account key. */                                                     \
  X(MSG_AUTH_CLIENT_INIT_HANDSHAKE, 8105, AuthClientInitHandshakeMessage, None, kNoCategory)     \
  X(MSG_AUTH_CLIENT_SIGNUP_REQUEST, 8106, AuthClientSignupRequest, None, kNoCategory)            \
  X(MSG_AUTH_CLIENT_SIGNIN_REQUEST, 8107, AuthClientSigninRequest, None, kNoCategory)            \
  X(MSG_AUTH_CLIENT_SIGNIN_WITH_ACCOUNT_KEY, 8108, AuthClientSigninRequest, None, kNoCategory)
// clang-format on
