// FrameReader: the receive side of a packet-based connection.
//
// It takes as much as the socket holds in one receive call, hands out each
// frame that lies whole in what was received where it lies (no copy), and
// reassembles in a frame buffer of its own only the frames split between two
// receives. While its client names a key (an established peer link), the
// whole frames behind the one handed out are given to an OpenAheadQueue, so
// that workers open them while the network thread handles this one; a frame
// opened ahead is handed out with its result, and its client still checks
// and handles it in turn (see PacketBasedTcpConnection).
//
// Ownership and threads: owned by one connection, network thread only. The
// client must outlive the reader. A frame handed out, and the plaintext of
// one opened ahead, stay valid until the next call of next() or reset().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/crypto.h"
#include "net/platform/socket.h"
#include "net/transport/open_ahead_queue.h"
#include "net/transport/packet_frame.h"

namespace trellisnet {

class FrameReader {
 public:
  // What one receive call may take: many frames of a busy link at once, so
  // far fewer receive calls and window updates.
  static constexpr size_t kInboundBufferBytes = 1 << 20;

  // What the reader asks of its connection.
  class Client {
   public:
    // The key the frames found now may be opened ahead with; nullopt while
    // none may be.
    virtual std::optional<Key> openAheadKey() = 0;
    // Whether diagnostic lines of every read are wanted, and one such line.
    virtual bool logsEveryRead() const = 0;
    virtual void logRead(const std::string& text) const = 0;

   protected:
    ~Client() = default;
  };

  // Frames of payloads up to `maxPayload` bytes.
  FrameReader(Client& client, size_t maxPayload);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  enum class Status {
    kFrame,       // a complete frame is handed out
    kWouldBlock,  // the socket holds nothing more now
    kPeerClosed,  // the far side closed the connection
    kFailed,      // the receive failed (the socket layer has logged why)
    kTooLarge,    // a frame's length goes past the largest frame
  };
  struct Frame {
    EncryptedPacket* packet = nullptr;
    // The frame opened ahead, or null: open it at its turn.
    const OpenAheadQueue::Opened* opened = nullptr;
  };
  // Receives until a frame is complete or the socket gives no more.
  Status next(Socket& socket, Frame& frame);

  // Replaces the frame buffer by one for payloads of `maxPayload` bytes,
  // moving a partly received frame over; false (nothing changed) when that
  // frame does not fit the new buffer. Never while a frame handed out is in
  // use.
  bool resize(size_t maxPayload);

  // Nothing partly read, nothing received but not yet handed out.
  bool empty() const { return readPosition_ == 0 && inboundStart_ == inboundEnd_; }
  // Bytes of the frame being reassembled.
  int32_t readPosition() const { return readPosition_; }

  // Drops everything received and the frames opened ahead, and ends the
  // workers opening them; the buffers stay (a plaintext opened ahead may
  // still be in use).
  void reset();

 private:
  // The frame of `frameBytes` at inboundStart_ opened ahead, after queueing
  // the whole frames behind it; nullopt when the client opens nothing ahead.
  std::optional<OpenAheadQueue::Opened> openAhead(size_t frameBytes);

  Client& client_;
  size_t maxPayload_;
  std::unique_ptr<EncryptedPacket> readBuffer_;
  int32_t readPosition_ = 0;
  // Bytes taken from the socket in one receive call and not yet handed out
  // or moved into the read buffer: [inboundStart_, inboundEnd_). Allocated on
  // first read.
  std::vector<uint8_t> inbound_;
  size_t inboundStart_ = 0;
  size_t inboundEnd_ = 0;
  // The frame handed out where it lies, and its result when opened ahead.
  std::optional<EncryptedPacket> inPlace_;
  std::optional<OpenAheadQueue::Opened> opened_;
  // Received frames opened ahead, all in [inboundStart_, aheadEnd_); made
  // when the client first opens ahead, emptied by reset and before a
  // receive.
  std::unique_ptr<OpenAheadQueue> openAhead_;
  size_t aheadEnd_ = 0;
};

}  // namespace trellisnet
