// MessageType: the one numbering of every message of the system.
//
// On every TCP connection (authentication server, control/relay server, peer
// link) a packet's plaintext starts with the code of its body as an unsigned
// 32-bit big-endian number; the body fills the rest of the plaintext. Inside
// the process the same codes tag the records that carry messages between the
// network layer and the sync engine. Two packets carry no code: the LAN
// announcement (a BroadcastMessage alone) and the first packet of a control
// connection (the server-issued ticket, sent unchanged).
//
// Everything here is plain data and free functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/bytes.h"

namespace trellisproto {

// Which message class travels under each code is given by
// createMessageForType (trellisproto/message_factory.h).
enum MessageType : int32_t {
  // Peer link handshake (both ways).
  MSG_PEER_TO_PEER_INIT_HANDSHAKE = 1,     // PeerToPeerInitHandshake
  MSG_PEER_TO_PEER_CONFIRM_HANDSHAKE = 2,  // PeerToPeerConfirmHandshake

  // Any TCP connection, both ways; the code alone, no body.
  MSG_PING = 100,
  MSG_PONG = 101,

  // Peer link after the handshake, both ways.
  MSG_WELCOME = 1000,  // WelcomeMessage on the wire; SyncLayerWelcomeMessage in-process
  MSG_NOTIFY_UPDATED_METADATA = 1001,         // NotifyUpdatedMetadataMessage
  MSG_REQUEST_UPDATED_METADATA = 1002,        // RequestUpdatedMetadataMessage
  MSG_UPDATED_METADATA = 1003,                // UpdatedMetadataMessage
  MSG_REQUEST_FILE_EXISTANCE = 1100,          // RequestFileExistanceMessage
  MSG_FILE_EXISTANCE = 1101,                  // FileExistanceMessage
  MSG_REQUEST_DOWNLOAD_FILES = 1102,          // RequestDownloadFilesMessage
  MSG_NOTIFY_FINISHED_DOWNLOAD_FILES = 1103,  // NotifyFinishedDownloadFilesMessage
  MSG_REQUEST_FILE_TRANSFER = 2000,           // RequestFileTransferMessage
  // FileTransferMessage: on the wire file_id only; in-process the send order
  // (file_id, path) or the receipt report (file_id, path or failed).
  MSG_FILE_TRANSFER = 2001,
  MSG_FILE_TRANSFER_DATA = 2002,   // raw file bytes, a full packet; more follows
  MSG_FILE_TRANSFER_END = 2003,    // raw file bytes, the rest of the file (maybe none)
  MSG_FILE_TRANSFER_ABORT = 2004,  // no body

  // In-process only, network layer to the sync engine: the peer is gone.
  MSG_SYNC_LAYER_GOODBYE = 3000,        // SyncLayerGoodbyeMessage
  MSG_SYNC_LAYER_QUEUE_WRITTEN = 3001,  // in-process only, network layer to the sync engine: no
                                        // message; the peer's link has written what was queued

  // Control connection (server to client) and relayed peer link opening.
  // 5001 is a SlaveConnectionTicket on the control connection, but on a relay
  // opening its body is the raw 32-byte ticket (part 1 then part 2).
  MSG_SLAVE_CONNECTION_TICKET = 5001,
  MSG_CLIENTS_CONNECTED = 5002,         // ConnectedClientsMessage
  MSG_CLIENTS_CONNECTED_ALT = 5003,     // ConnectedClientsMessage
  MSG_SLAVE_CONNECTION_REQUEST = 5004,  // SlaveConnectionRequest, client to relay server
  MSG_CLIENTS_DISCONNECTED = 5005,      // ConnectedClientsMessage
  MSG_RELAY_CONNECTION_REQUEST = 5006,  // ConnectedClientsMessage
  MSG_USER_ACTIVE = 5007,               // EmptyMessage, client to server

  // A message too large for one packet, on a peer link.
  MSG_LONG_MESSAGE_BEGIN = 7000,  // body: the inner message's 4-byte big-endian code
  MSG_LONG_MESSAGE_PART = 7001,   // raw bytes of the serialised inner message; more follows
  MSG_LONG_MESSAGE_END = 7002,    // the remaining bytes (maybe none)

  // Authentication connection, server to client.
  MSG_AUTH_SERVER_CHALLENGE = 8001,          // AuthServerChallengeMessage
  MSG_AUTH_SERVER_SIGNUP_RESPONSE = 8002,    // AuthServerSignupResponse
  MSG_AUTH_SERVER_SIGNUP_FAILED = 8003,      // AuthServerSignupFailed
  MSG_AUTH_SERVER_SIGNIN_RESPONSE = 8004,    // AuthServerSigninResponse
  MSG_AUTH_SERVER_SIGNIN_FAILED = 8005,      // AuthServerSigninFailed
  MSG_AUTH_SERVER_PROTOCOL_MISMATCH = 8006,  // body not read

  // Authentication connection, client to server.
  MSG_AUTH_CLIENT_INIT_HANDSHAKE = 8105,           // AuthClientInitHandshakeMessage
  MSG_AUTH_CLIENT_SIGNUP_REQUEST = 8106,           // AuthClientSignupRequest
  MSG_AUTH_CLIENT_SIGNIN_REQUEST = 8107,           // AuthClientSigninRequest, password_hash
  MSG_AUTH_CLIENT_SIGNIN_WITH_ACCOUNT_KEY = 8108,  // AuthClientSigninRequest, account_key
};

// Not a code: marks an empty in-process record (one whose contents were
// moved out).
inline constexpr MessageType kNoMessageType = static_cast<MessageType>(-1);

// Size of the code in front of every body on a TCP connection.
inline constexpr size_t kMessageTypeBytes = 4;

// True for exactly the codes listed above.
bool isKnownMessageType(int32_t code);

// True for the sync engine's messages between two devices of one account
// (1001 to 1003, 1100 to 1103 and 2000): what a peer link hands the
// engine as it arrives, and what the engine handles only from a peer it has
// welcomed.
bool isSyncMessageType(int32_t code);

// The enumerator's name ("MSG_PING"), or "UNKNOWN" for any other value; for
// log lines.
const char* messageTypeName(int32_t code);

// Writes the code big-endian into the first kMessageTypeBytes of `dest`.
inline void writeMessageType(void* dest, MessageType type) {
  writeBigEndian32(dest, static_cast<uint32_t>(type));
}

// Reads the code from the first kMessageTypeBytes of `data`, which must hold
// at least that many bytes. The value is returned as it stands, known or not
// (a code that does not fit int32_t comes back negative): the receiver
// decides what it accepts.
inline MessageType readMessageType(const void* data) {
  return static_cast<MessageType>(static_cast<int32_t>(readBigEndian32(data)));
}

// As above, for a plaintext of `size` bytes: false when it is too short to
// hold a code.
inline bool readMessageType(const void* data, size_t size, MessageType* type) {
  if (size < kMessageTypeBytes) return false;
  *type = readMessageType(data);
  return true;
}

}  // namespace trellisproto
