// OpenAheadQueue: received frames opened ahead of their turn, so that a
// worker beside the network thread opens the next frames while the network
// thread handles the last ones (an established peer link).
//
// The network thread queues whole frames lying in its receive buffer with
// the key it would open them with now; the worker, and the network thread
// when it needs the oldest and the worker is busy, open them into buffers of
// the queue. Opening is all that is done ahead: the frames are checked and
// handled in turn as before, and a frame's result is used only when it was
// opened with the key in force at its turn, so the outcome is that of
// opening each frame at its turn. Dropping the queue loses nothing but work.
//
// Threads: every member function is called on the network thread. A queued
// frame's bytes must stay in place, and untouched by that thread but for
// their first 12 bytes (identifier and length), until the frame is taken
// back by takeFront() or the queue is cleared: opening changes the nonce
// bytes for a moment. The workers start with the first frame queued and end
// at stopWorkers() (the connection's reset) or with the object; should no
// thread be available, every frame is opened on the network thread at its
// turn.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/crypto.h"
#include "net/transport/packet_frame.h"

namespace trellisnet {

class OpenAheadQueue {
 public:
  static constexpr size_t kDepth = 16;
  // Workers opening frames, beside the network thread.
  static constexpr size_t kWorkers = 2;
  // Shorter frames are opened at their turn, which costs less than handing
  // them over.
  static constexpr size_t kMinFrameBytes = 4096;

  // Buffers for plaintexts of up to `maxPayload` bytes, each allocated when
  // first used.
  explicit OpenAheadQueue(size_t maxPayload);
  ~OpenAheadQueue();
  OpenAheadQueue(const OpenAheadQueue&) = delete;
  OpenAheadQueue& operator=(const OpenAheadQueue&) = delete;

  size_t maxPayload() const { return maxPayload_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kDepth; }

  // Queues the `size` bytes at `frame` (one whole frame) to be opened with
  // `key`. Only while not full.
  void push(uint8_t* frame, size_t size, const Key& key);

  // The oldest frame, opened: what decryptPacketWithKey gave for it, and the
  // plaintext, valid until the next push() or the queue's end. The frame
  // leaves the queue. Waits only while the worker opens it and no other
  // queued frame is left to open here. Only while not empty.
  struct Opened {
    const uint8_t* frame = nullptr;
    size_t size = 0;
    Key key{};
    bool ok = false;
    PlaintextBuffer* plaintext = nullptr;
  };
  Opened takeFront();

  // Drops every queued frame; waits while the worker opens one.
  void clear();
  // clear(), then ends the workers; the next frame queued starts them
  // again. The plaintexts stay valid.
  void stopWorkers();

 private:
  enum class State { Free, Waiting, Opening, Opened };
  struct Entry {
    explicit Entry(size_t maxPayload) : plaintext(maxPayload) {}
    uint8_t* frame = nullptr;
    size_t size = 0;
    Key key{};
    bool ok = false;
    State state = State::Free;
    PlaintextBuffer plaintext;
  };

  static void open(Entry& entry);
  // Opens the oldest waiting entry here (the lock is released meanwhile).
  void openWaiting(std::unique_lock<std::mutex>& lock);
  bool startWorker();
  void runWorker();

  const size_t maxPayload_;
  std::vector<std::unique_ptr<Entry>> entries_;  // a ring of kDepth
  size_t head_ = 0;
  size_t count_ = 0;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable opened_;
  std::deque<Entry*> waiting_;  // queued, not yet taken, oldest first
  size_t opening_ = 0;          // entries the worker is opening
  bool stop_ = false;
  bool workerFailed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace trellisnet
