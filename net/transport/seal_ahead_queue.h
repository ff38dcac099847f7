// SealAheadQueue: the outgoing frames of a connection whose packets may be
// sealed away from the network thread (an established peer link), so that
// the next packets are sealed while the kernel sends the last ones.
//
// The network thread fills each frame's plaintext and takes its seal
// parameters from the connection's kind, which advances its nonce counter
// there; a worker thread beside it only runs the seal, which keeps no state.
// Whichever frames the worker has not taken when the network thread needs
// them, the network thread seals itself.
// Frames leave in the order they were queued and each is sealed exactly as
// the network thread would have sealed it, so the bytes on the wire are
// those of sealing every packet in turn. Destroying the queue drops every
// frame not yet sent, sealed or not; the counters they took are not handed
// out again.
//
// Threads: every member function is called on the network thread. The
// frames it hands over are sealed by a worker of the pool (CryptoWorkers),
// one at a time: the queue joins the pool with the first frame handed over
// and leaves it when destroyed. The network thread waits for a worker only
// while it seals the oldest frame and, when the queue is destroyed, for a
// seal in progress. Should no thread be available, every frame is sealed on
// the network thread. The pool must outlive the queue.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/crypto.h"
#include "net/transport/crypto_workers.h"
#include "net/transport/packet_frame.h"

namespace trellisnet {

// What sealing one packet takes: key, nonce and protocol identifier.
struct SealParameters {
  trellis::foundation::Key key{};
  trellis::foundation::Nonce nonce{};
  uint64_t protocolIdentifier = 0;
};

class SealAheadQueue final : private CryptoWorkers::Client {
 public:
  // Frames queued at most: enough for the worker to have the next ones
  // while the network thread sends and fills, and to ride out a moment in
  // which either thread does not run.
  static constexpr size_t kDepth = 8;
  // A shorter packet is sealed at once on the network thread, which costs
  // less than handing it over.
  static constexpr size_t kWorkerMinPayload = 4096;

  // Frames for payloads of up to `maxPayload` bytes, each allocated when it
  // is first used: a link whose packets go out one at a time uses one.
  SealAheadQueue(size_t maxPayload, CryptoWorkers& workers);
  ~SealAheadQueue();
  SealAheadQueue(const SealAheadQueue&) = delete;
  SealAheadQueue& operator=(const SealAheadQueue&) = delete;

  size_t maxPayload() const { return maxPayload_; }
  bool empty() const { return count_ == 0; }
  // Bytes of the queued frames not yet sent, sealed or not.
  size_t unsentBytes() const { return unsentBytes_; }
  bool full() const { return count_ == kDepth; }

  // The plaintext of the next frame, to fill before push(); only while not
  // full.
  PlaintextBuffer& nextPlaintext();
  // Queues that frame, to be sealed with `parameters`: by the worker when
  // more packets of its sender follow (`moreFollow`) and it is not short,
  // else at once. A plaintext that does not fit is a programming error:
  // std::length_error, and nothing is queued.
  void push(const SealParameters& parameters, bool moreFollow);

  // The unsent bytes of the sealed frames at the front, oldest first, at
  // most `maxPieces` of them. Until the oldest frame is sealed, this thread
  // seals the oldest frames the worker has not taken yet, and waits only
  // while the worker seals the oldest and has taken all others. Only while
  // not empty; returns at least 1.
  size_t sealedFront(iovec* pieces, size_t maxPieces);
  // `bytes` of what sealedFront gave were sent; frames sent whole leave.
  void consume(size_t bytes);

 private:
  enum class State { Free, Waiting, Sealing, Sealed };
  struct Frame {
    explicit Frame(size_t maxPayload) : plaintext(maxPayload), frame(maxPayload) {}
    PlaintextBuffer plaintext;
    EncryptedPacket frame;
    SealParameters parameters;
    size_t sent = 0;
    State state = State::Free;  // guarded by mutex_
  };

  Frame& at(size_t index) { return *frames_[(head_ + index) % kDepth]; }
  static void seal(Frame& frame);
  // Seals the oldest frame handed over that nobody has taken, here (the
  // lock is released meanwhile). Only while one waits.
  void sealWaiting(std::unique_lock<std::mutex>& lock);
  // Seals the oldest frame handed over that nobody has taken (a worker).
  void runJob() override;

  const size_t maxPayload_;
  CryptoWorkers& workers_;
  bool joined_ = false;
  std::vector<std::unique_ptr<Frame>> frames_;  // a ring of kDepth
  size_t head_ = 0;                             // the oldest frame
  size_t count_ = 0;
  size_t unsentBytes_ = 0;

  std::mutex mutex_;
  std::condition_variable sealed_;  // the network thread waits for a seal
  std::deque<Frame*> waiting_;      // handed to the workers, oldest first
  bool stop_ = false;
};

}  // namespace trellisnet
