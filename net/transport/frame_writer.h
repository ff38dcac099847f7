// FrameWriter: the send side of a packet-based connection.
//
// It keeps the queue of message senders, asks the one at the front for each
// next packet (dropping those that send nothing), has its client seal it and
// writes the frame whole before the next one. While its client seals ahead
// (an established peer link) the packets are filled into a SealAheadQueue
// instead, whose worker seals the full packets of a stream while earlier
// frames go out, several frames to one send call. Frames go out in the order
// filled, byte for byte as sealing each in turn would have made them.
//
// Ownership and threads: owned by one connection, network thread only; the
// senders are owned by the queue. The client must outlive the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "net/platform/socket.h"
#include "net/transport/message_sender.h"
#include "net/transport/packet_frame.h"
#include "net/transport/seal_ahead_queue.h"

namespace trellisnet {

class FrameWriter {
 public:
  // What the writer asks of its connection.
  class Client {
   public:
    // The plaintext the next packet is filled into when it is sealed at
    // once. Asked again for every packet: it may be replaced between them.
    virtual PlaintextBuffer& packetPlaintext() = 0;
    // Seals a packet at once, with the kind's key and nonce.
    virtual void sealPacket(EncryptedPacket& frame, PlaintextBuffer& plaintext) = 0;
    // Whether packets are now filled into the seal-ahead queue, and the
    // parameters the next one is to be sealed with (taken in turn).
    virtual bool maySealAhead() const = 0;
    virtual SealParameters nextSealParameters() = 0;
    // No frame is in flight: a change of the packet size may apply.
    virtual void atPacketBoundary() = 0;
    // A sender filled a packet and more of its packets follow.
    virtual void onSenderProgress() = 0;
    // A send call wrote `bytes` (0 or more).
    virtual void onBytesSent(int32_t bytes) = 0;
    virtual void logSenderFailure(const std::string& text) const = 0;

   protected:
    ~Client() = default;
  };

  // Frames of payloads up to `maxPayload` bytes.
  FrameWriter(Client& client, size_t maxPayload);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  void queue(std::unique_ptr<MessageSender> sender);
  bool hasSenders() const { return !sendQueue_.empty(); }

  enum class Status {
    kIdle,     // everything queued was written
    kBlocked,  // the socket takes no more now
    kFailed,   // the send failed (the socket layer has logged why)
  };
  // Writes until one of the above.
  Status write(Socket& socket);

  // A sealed frame is waiting to be sent whole (or frames sealed ahead are
  // queued).
  bool hasPacketInFlight() const;
  // A sender is filling a packet.
  bool filling() const { return filling_; }
  // Bytes waiting in memory to be written: the rest of every queued message
  // (a file stream counts nothing but its packet in hand) and the frames
  // sealed and not yet sent whole.
  int64_t queuedBytes() const;

  // Replaces the frame buffer by one for payloads of `maxPayload` bytes;
  // false (nothing changed) while a frame is in flight.
  bool resize(size_t maxPayload);

  // Drops the senders and the frames not yet sent whole; frames sealed ahead
  // keep the counters they took.
  void reset();

 private:
  // Asks the senders at the front for the next packet, dropping those that
  // send nothing; NOTHING_SENT when the queue ran empty.
  MessageSendStatus fillNextPacket(PlaintextBuffer& plaintext);
  // Fills and sends through the seal-ahead queue until writing blocks, goes
  // idle or fails (that status), or the queue has drained while the client
  // no longer seals ahead (nullopt: the remaining senders go the plain way).
  std::optional<Status> writeSealedAhead(Socket& socket);

  Client& client_;
  std::unique_ptr<EncryptedPacket> writeBuffer_;
  int32_t writePosition_ = 0;
  bool packetInFlight_ = false;
  bool filling_ = false;
  std::deque<std::unique_ptr<MessageSender>> sendQueue_;
  // The senders' queuedBytes, summed.
  int64_t senderBytes_ = 0;
  // Frames sealed ahead; made when the client first seals ahead, dropped by
  // reset.
  std::unique_ptr<SealAheadQueue> sealAhead_;
};

}  // namespace trellisnet
