/*
 * Expands the message table into a switch from code to name; a code is known when that lookup
 * misses the fallback.
 */
#include "trellisproto/message_type.h"

namespace trellisproto {

namespace {
const char kUnknownTypeName[] = "UNKNOWN";
}  // namespace

const char* messageTypeName(int32_t code) {
  switch (code) {
#define TRELLIS_MESSAGE_TYPE_NAME(name, value, wireClass, inProcessClass, categories) \
  case value:                                                                         \
    return #name;
    TRELLIS_MESSAGE_TYPES(TRELLIS_MESSAGE_TYPE_NAME)
#undef TRELLIS_MESSAGE_TYPE_NAME
  }
  return kUnknownTypeName;
}

// Compares addresses, not text, so the fallback must stay that one array.
bool isKnownMessageType(int32_t code) { return messageTypeName(code) != kUnknownTypeName; }

}  // namespace trellisproto
