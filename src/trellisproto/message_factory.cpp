#include "trellisproto/message_factory.h"

#include "trellisproto/message_codec.h"
#include "trellisproto/messages.h"

namespace trellisproto {

namespace {

// The table's class columns name classes of trellisproto::proto, or None.
namespace classes {
using namespace proto;
struct None {};
}  // namespace classes

template <class Message>
std::unique_ptr<google::protobuf::MessageLite> make() {
  return std::make_unique<Message>();
}

template <>
std::unique_ptr<google::protobuf::MessageLite> make<classes::None>() {
  return nullptr;
}

std::unique_ptr<google::protobuf::MessageLite> createWireMessage(int32_t code) {
  switch (code) {
#define TRELLIS_MESSAGE_TYPE_WIRE(name, value, wireClass, inProcessClass, categories) \
  case value:                                                                         \
    return make<classes::wireClass>();
    TRELLIS_MESSAGE_TYPES(TRELLIS_MESSAGE_TYPE_WIRE)
#undef TRELLIS_MESSAGE_TYPE_WIRE
  }
  return nullptr;
}

std::unique_ptr<google::protobuf::MessageLite> createInProcessMessage(int32_t code) {
  switch (code) {
#define TRELLIS_MESSAGE_TYPE_IN_PROCESS(name, value, wireClass, inProcessClass, categories) \
  case value:                                                                               \
    return make<classes::inProcessClass>();
    TRELLIS_MESSAGE_TYPES(TRELLIS_MESSAGE_TYPE_IN_PROCESS)
#undef TRELLIS_MESSAGE_TYPE_IN_PROCESS
  }
  return nullptr;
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
