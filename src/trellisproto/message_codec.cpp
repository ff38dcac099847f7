#include "trellisproto/message_codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/stubs/common.h>

#include <cerrno>
#include <climits>

#include "foundation/log.h"
#include "trellisproto/messages.h"

using trellis::foundation::FileHandle;
using trellis::foundation::logErrnoError;

namespace trellisproto {

using google::protobuf::MessageLite;
namespace io = google::protobuf::io;

namespace {

struct VerifyRuntimeVersion {
  // The generated classes and the runtime library must come from compatible
  // releases; the check ends the process when they do not.
  VerifyRuntimeVersion() { GOOGLE_PROTOBUF_VERIFY_VERSION; }
};
const VerifyRuntimeVersion verifyRuntimeVersion;

// Block size of the file streams: one read or write call per 64 KiB.
constexpr int kFileStreamBlockBytes = 64 * 1024;

// --- Dropping undeclared fields -------------------------------------------
//
// Every field the schema does not declare, and every enum value a field does
// not declare, ends up in the unknown-field bytes of the message that held
// it. Each message clears its own and then those of the messages below it;
// only the classes with message fields need their own overload.

template <class Message>
void clearOwnUnknownFields(Message& message) {
  // Reading first avoids allocating an empty container for the common case.
  if (!message.unknown_fields().empty()) message.mutable_unknown_fields()->clear();
}

template <class Message>
void discardIn(Message& message) {
  clearOwnUnknownFields(message);
}

// Declared ahead of discardInEach so that its calls see every overload
// (the messages' own namespace, where argument-dependent lookup would look,
// has none of them).
void discardIn(proto::RelayServerInfo& message);
void discardIn(proto::RelayServerTicket& message);
void discardIn(proto::RelayServerTicketForChildProcess& message);
void discardIn(proto::AuthServerSigninResponse& message);
void discardIn(proto::AuthServerSignupResponse& message);
void discardIn(proto::ConnectedClientMessage& message);
void discardIn(proto::ConnectedClientsMessage& message);
void discardIn(proto::RequestFileExistanceMessage& message);
void discardIn(proto::UpdatedMetadataMessage& message);

template <class Repeated>
void discardInEach(Repeated& elements) {
  for (auto& element : elements) discardIn(element);
}

void discardIn(proto::RelayServerInfo& message) {
  clearOwnUnknownFields(message);
  if (message.has_shared_info()) discardIn(*message.mutable_shared_info());
}

void discardIn(proto::RelayServerTicket& message) {
  clearOwnUnknownFields(message);
  if (message.has_shared_info()) discardIn(*message.mutable_shared_info());
}

void discardIn(proto::RelayServerTicketForChildProcess& message) {
  clearOwnUnknownFields(message);
  if (message.has_ticket()) discardIn(*message.mutable_ticket());
}

void discardIn(proto::AuthServerSigninResponse& message) {
  clearOwnUnknownFields(message);
  if (message.has_relay_server_info()) discardIn(*message.mutable_relay_server_info());
}

void discardIn(proto::AuthServerSignupResponse& message) {
  clearOwnUnknownFields(message);
  if (message.has_relay_server_info()) discardIn(*message.mutable_relay_server_info());
}

void discardIn(proto::ConnectedClientMessage& message) {
  clearOwnUnknownFields(message);
  discardInEach(*message.mutable_addresses());
}

void discardIn(proto::ConnectedClientsMessage& message) {
  clearOwnUnknownFields(message);
  discardInEach(*message.mutable_clients());
}

void discardIn(proto::RequestFileExistanceMessage& message) {
  clearOwnUnknownFields(message);
  discardInEach(*message.mutable_files());
}

void discardIn(proto::UpdatedMetadataMessage& message) {
  clearOwnUnknownFields(message);
  discardInEach(*message.mutable_files());
  discardInEach(*message.mutable_labels());
}

template <class Message>
bool discardIfA(MessageLite& message) {
  // Every generated class is final, so this cast is a single type check.
  auto* typed = dynamic_cast<Message*>(&message);
  if (typed == nullptr) return false;
  discardIn(*typed);
  return true;
}

template <class... Messages>
bool discardInAnyOf(MessageLite& message) {
  return (discardIfA<Messages>(message) || ...);
}

// --- Parsing ----------------------------------------------------------------

bool parseFromCodedStream(MessageLite& message, io::CodedInputStream& input) {
  input.SetRecursionLimit(kMaxParseDepth);
  // ParseFromCodedStream clears first and checks required fields; a message
  // that stopped at a zero or end-group key has not consumed its input.
  if (!message.ParseFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    message.Clear();
    return false;
  }
  discardUnknownFields(message);
  return true;
}

}  // namespace

void discardUnknownFields(MessageLite& message) {
  discardInAnyOf<
      proto::AuthClientInitHandshakeMessage, proto::AuthClientSigninRequest,
      proto::AuthClientSignupRequest, proto::AuthServerChallengeMessage,
      proto::AuthServerSigninFailed, proto::AuthServerSigninResponse, proto::AuthServerSignupFailed,
      proto::AuthServerSignupResponse, proto::BroadcastMessage, proto::ConnectedClientsMessage,
      proto::ConnectedClientMessage, proto::ConnectedClientIpAddressMessage, proto::EmptyMessage,
      proto::FileExistanceMessage, proto::FileTransferMessage,
      proto::NotifyFinishedDownloadFilesMessage, proto::NotifyUpdatedMetadataMessage,
      proto::PeerToPeerConfirmHandshake, proto::PeerToPeerInitHandshake, proto::RelayServerInfo,
      proto::RelayServerTicket, proto::RelayServerTicketSharedClientServerInfo,
      proto::RelayServerTicketForChildProcess, proto::RequestDownloadFilesMessage,
      proto::RequestFileExistanceMessage, proto::RequestFileExistanceFileMessage,
      proto::RequestFileTransferMessage, proto::RequestUpdatedMetadataMessage,
      proto::SlaveConnectionRequest, proto::SlaveConnectionChallege, proto::SlaveConnectionTicket,
      proto::SyncLayerGoodbyeMessage, proto::SyncLayerWelcomeMessage, proto::SyntheticFdMessage,
      proto::UpdatedMetadataMessage, proto::UpdatedMetadataFileInfoMessage,
      proto::UpdatedMetadataLabelInfoMessage, proto::WelcomeMessage>(message);
}

bool parseFromArray(MessageLite& message, const void* data, size_t size) {
  if (size > kMaxParseBytes) {
    message.Clear();
    return false;
  }
  static const uint8_t kNoBytes = 0;
  io::CodedInputStream input(size == 0 ? &kNoBytes : static_cast<const uint8_t*>(data),
                             static_cast<int>(size));
  return parseFromCodedStream(message, input);
}

bool parseFromString(MessageLite& message, const std::string& data) {
  return parseFromArray(message, data.data(), data.size());
}

bool parseFromFile(MessageLite& message, FileHandle& file) {
  io::FileInputStream stream(file.fd(), kFileStreamBlockBytes);
  bool parsed;
  int consumed;
  {
    // One byte over the limit: a stream that reaches the limit looks like a
    // stream that ended, so a file that is too large would otherwise parse as
    // its first kMaxParseBytes.
    io::CodedInputStream input(&stream);
    input.SetTotalBytesLimit(static_cast<int>(kMaxParseBytes + 1));
    parsed = parseFromCodedStream(message, input);
    consumed = input.CurrentPosition();
  }
  if (stream.GetErrno() != 0) {
    errno = stream.GetErrno();
    logErrnoError(file.path(), "Error during read");
    message.Clear();
    return false;
  }
  if (parsed && static_cast<size_t>(consumed) > kMaxParseBytes) {
    message.Clear();
    return false;
  }
  return parsed;
}

bool serializeToArray(const MessageLite& message, void* buffer, size_t capacity, size_t* size) {
  const int room = capacity > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
  if (!message.SerializePartialToArray(buffer, room)) return false;
  // The serialisation has just cached the size it wrote.
  *size = static_cast<size_t>(message.GetCachedSize());
  return true;
}

bool serializeToString(const MessageLite& message, std::string* out) {
  return message.SerializePartialToString(out);
}

bool serializeToFile(const MessageLite& message, FileHandle& file) {
  io::FileOutputStream stream(file.fd(), kFileStreamBlockBytes);
  const bool written = message.SerializePartialToZeroCopyStream(&stream);
  const bool flushed = stream.Flush();
  if (written && flushed) return true;
  if (stream.GetErrno() != 0) {
    errno = stream.GetErrno();
    logErrnoError(file.path(), "Error during write");
  }
  return false;
}

bool serializeWithType(MessageType type, const MessageLite* message, void* buffer, size_t capacity,
                       size_t* size) {
  if (capacity < kMessageTypeBytes) return false;
  size_t bodySize = 0;
  auto* start = static_cast<uint8_t*>(buffer);
  if (message != nullptr && !serializeToArray(*message, start + kMessageTypeBytes,
                                              capacity - kMessageTypeBytes, &bodySize)) {
    return false;
  }
  writeMessageType(start, type);
  *size = kMessageTypeBytes + bodySize;
  return true;
}

bool serializeWithType(MessageType type, const MessageLite* message, std::string* out) {
  std::string body;
  if (message != nullptr && !serializeToString(*message, &body)) return false;
  out->assign(kMessageTypeBytes, '\0');
  writeMessageType(out->data(), type);
  out->append(body);
  return true;
}

}  // namespace trellisproto
