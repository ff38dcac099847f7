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
#include "trellisproto/message_table.h"

namespace trellisproto {

// One enumerator per row of TRELLIS_MESSAGE_TYPES (trellisproto/message_table.h),
// which also says which class travels under each code.
enum MessageType : int32_t {
#define TRELLIS_MESSAGE_TYPE_ENUMERATOR(name, value, wireClass, inProcessClass, categories) \
  name = value,
  TRELLIS_MESSAGE_TYPES(TRELLIS_MESSAGE_TYPE_ENUMERATOR)
#undef TRELLIS_MESSAGE_TYPE_ENUMERATOR
};

// Not a code: marks an empty in-process record (one whose contents were
// moved out).
inline constexpr MessageType kNoMessageType = static_cast<MessageType>(-1);

// Size of the code in front of every body on a TCP connection.
inline constexpr size_t kMessageTypeBytes = 4;

// The groups of codes that code elsewhere treats alike; a code may be in
// several. The table's last column gives each code's.
enum MessageCategory : uint32_t {
  kNoCategory = 0,
  // The sync engine's messages between two devices of one account: what a
  // peer link hands the engine as it arrives, and what the engine handles
  // only from a peer it has welcomed.
  kSyncExchange = 1u << 0,
  // What may travel inside a long message on a peer link: whatever can be
  // too large for one packet (never a long message itself).
  kLongMessageInner = 1u << 1,
};

// The categories of `code`; kNoCategory for a code not in the table.
constexpr uint32_t messageCategories(int32_t code) {
  switch (code) {
#define TRELLIS_MESSAGE_TYPE_CATEGORIES(name, value, wireClass, inProcessClass, categories) \
  case value:                                                                               \
    return categories;
    TRELLIS_MESSAGE_TYPES(TRELLIS_MESSAGE_TYPE_CATEGORIES)
#undef TRELLIS_MESSAGE_TYPE_CATEGORIES
  }
  return kNoCategory;
}

// True for exactly the codes of the table.
bool isKnownMessageType(int32_t code);

// True for the codes in kSyncExchange.
constexpr bool isSyncMessageType(int32_t code) {
  return (messageCategories(code) & kSyncExchange) != 0;
}

// True for the codes in kLongMessageInner.
constexpr bool isLongMessageInnerType(int32_t code) {
  return (messageCategories(code) & kLongMessageInner) != 0;
}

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
