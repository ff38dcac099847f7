// Parsing and serialising wire messages under this system's rules.
//
// The runtime's own calls are not enough on their own: the protobuf runtime
// keeps fields it does not know (and enum values a field does not declare)
// and writes them out again, sets no limit on the size of what it parses,
// and its checked serialisers may abort on a missing required field. Every
// part of the system parses and serialises through these functions instead:
//
//  - A parse takes exactly the given bytes, and fails when they are malformed,
//    end early at a zero or end-group key, nest deeper than kMaxParseDepth,
//    exceed kMaxParseBytes, or lack a required field anywhere in the message.
//    A failed parse leaves the message cleared.
//  - After a successful parse, fields the schema does not declare and enum
//    values it does not declare are gone at every level: the accessors report
//    them absent and a later serialisation does not contain them.
//  - Required fields are checked only when parsing. Serialising writes the
//    present fields, whatever is missing, and never aborts.
//
// The functions keep no state; one message may be used by one thread at a
// time, as with the runtime's own calls. The runtime's version is checked
// once while the library loads (a mismatch ends the process).
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <string>

#include "foundation/file_handle.h"
#include "trellisproto/message_type.h"

namespace trellisproto {

// Largest input a parse accepts, in bytes.
inline constexpr size_t kMaxParseBytes = size_t{64} << 20;
// Deepest nesting of embedded messages (and skipped groups) a parse accepts.
inline constexpr int kMaxParseDepth = 64;

// Replaces the content of `message` with the `size` bytes at `data` (which
// may be null when `size` is 0).
bool parseFromArray(google::protobuf::MessageLite& message, const void* data, size_t size);
bool parseFromString(google::protobuf::MessageLite& message, const std::string& data);

// Replaces the content of `message` with every byte from the current
// position of `file` to its end, read through a FileInputStream on the
// descriptor; the position is left at the end of what was read. A failed
// read fails the parse and is logged ("Error during read (path): ...").
bool parseFromFile(google::protobuf::MessageLite& message, trellis::foundation::FileHandle& file);

// Writes the encoding of `message` to the start of `buffer` and stores its
// length in `*size`. False, with nothing written, when the encoding needs
// more than `capacity` bytes.
bool serializeToArray(const google::protobuf::MessageLite& message, void* buffer, size_t capacity,
                      size_t* size);

// Replaces `*out` with the encoding of `message`. False only for an encoding
// the runtime cannot represent (2 GiB or more).
bool serializeToString(const google::protobuf::MessageLite& message, std::string* out);

// Writes the encoding of `message` at the current position of `file`
// through a FileOutputStream on the descriptor, and flushes it; the position
// is left after the last byte written. False when a write fails (logged:
// "Error during write (path): ...").
bool serializeToFile(const google::protobuf::MessageLite& message,
                     trellis::foundation::FileHandle& file);

// The plaintext of a TCP packet: the code big-endian, then the encoding of
// `message` (nothing when `message` is null). The array form stores the
// whole length in `*size`, and returns false with nothing written when it
// needs more than `capacity` bytes.
bool serializeWithType(MessageType type, const google::protobuf::MessageLite* message, void* buffer,
                       size_t capacity, size_t* size);
bool serializeWithType(MessageType type, const google::protobuf::MessageLite* message,
                       std::string* out);

// Drops fields and enum values that the schema does not declare from
// `message` and every message below it. The parse functions above do this
// themselves; it is for messages filled by other means (the runtime's own
// parse or merge calls).
void discardUnknownFields(google::protobuf::MessageLite& message);

}  // namespace trellisproto
