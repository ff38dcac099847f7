// Message senders: what fills the packets of a connection.
//
// A connection does not write messages itself; it asks the sender at the
// front of its queue to fill the next packet's plaintext (from offset 32, the
// payload capacity K being the buffer's capacity, that is the connection's
// largest packet at the time) and says after each packet whether more follow.
// The connection seals and sends after SENT_LAST and SENT_MORE, destroys the
// sender after SENT_LAST and NOTHING_SENT, and asks the next sender at once
// after NOTHING_SENT.
//
// Senders are created, filled and destroyed on the network thread and are
// owned by one connection's queue. Reading a file blocks that thread for one
// read of at most K bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/file_handle.h"
#include "net/transport/outgoing_message.h"
#include "net/transport/packet_frame.h"

namespace trellisnet {

enum class MessageSendStatus : int32_t {
  SENT_LAST = 0,     // a packet was written and the sender is finished
  SENT_MORE = 1,     // a packet was written and more follow
  NOTHING_SENT = 2,  // nothing was written and the sender is finished
};

class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual MessageSendStatus fillPacket(PlaintextBuffer& buffer) = 0;
  // Bytes of what the sender still holds in memory to send: a message's
  // serialised rest. A stream read from disk holds none (only the packet in
  // hand, which the connection counts).
  virtual int64_t queuedBytes() const { return 0; }
};

// Runs a function for each packet (pings, pongs, tickets). An empty function
// throws std::bad_function_call when filled.
class FunctionMessageSender : public MessageSender {
 public:
  using Function = std::function<MessageSendStatus(PlaintextBuffer&)>;
  explicit FunctionMessageSender(Function function) : function_(std::move(function)) {}
  MessageSendStatus fillPacket(PlaintextBuffer& buffer) override { return function_(buffer); }

 private:
  Function function_;
};

// One protobuf message: the type code, then the body, in one packet when
// body + 4 < K. A larger message goes as a long message: it is serialised
// once into a temporary file in the incoming directory and streamed as
//   7000 (payload: the inner type), 7001 (K - 4 data bytes) ..., 7002 (the
//   remaining 0 to K - 5 bytes).
// The temporary file is removed whenever the send ends: finished, failed or
// the sender destroyed early. The record's peer is not sent.
class ProtobufMessageSender : public MessageSender {
 public:
  ProtobufMessageSender(OutgoingMessage&& record, std::string incomingDirectory);
  ~ProtobufMessageSender() override;

  MessageSendStatus fillPacket(PlaintextBuffer& buffer) override;
  // The type word and the body until the first packet, then what a long
  // message has still to stream; 0 once finished.
  int64_t queuedBytes() const override { return remaining_; }

  // The temporary file of a long message in progress; empty otherwise.
  const std::string& tempPath() const { return tempPath_; }

 private:
  MessageSendStatus fillFirstPacket(PlaintextBuffer& buffer);
  MessageSendStatus startLongMessage(PlaintextBuffer& buffer);
  MessageSendStatus continueLongMessage(PlaintextBuffer& buffer);
  void removeTempFile();

  OutgoingMessage record_;
  int64_t remaining_ = 0;
  std::string incomingDirectory_;
  std::string tempPath_;
  trellis::foundation::FileHandle tempFile_;  // open exactly while in long mode
};

// The peer's name for log lines; the file sender asks it when it logs.
using PeerNameProvider = std::function<std::string()>;

// Streams a local file after the transfer message that the peer link queues
// first: 2002 packets of K - 4 file bytes, then 2003 with the rest (possibly
// none); a file that cannot be opened, a failed read or a failed close ends
// the stream with an empty 2004 instead.
class FileMessageSender : public MessageSender {
 public:
  FileMessageSender(PeerNameProvider peerName, std::string path);
  MessageSendStatus fillPacket(PlaintextBuffer& buffer) override;

 private:
  std::string peerName() const;

  PeerNameProvider peerName_;
  std::string path_;
  trellis::foundation::FileHandle file_;
  bool started_ = false;
};

}  // namespace trellisnet
