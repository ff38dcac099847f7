// WriteBehind: the body of a large received file written by a worker thread
// beside the network thread, so that the network thread goes on receiving
// and opening packets while the kernel copies the last ones into the file.
//
// The network thread appends the bytes of each packet in turn; they are
// copied into chunks of kChunkBytes, and each full chunk is handed to the
// worker, which writes the chunks in order at the file's position. While
// kDepth chunks wait for the worker, the network thread waits for it, so
// at most (kDepth + 2) chunks are ever held. finish() hands over the last
// chunk and waits until everything is written; cancel() waits for a write
// in progress and drops the rest. Either frees the chunks.
//
// After a failed write nothing more is written: append() refuses further
// bytes, and finish() tells how many bytes were written before the failure
// (the write logged it, as FileHandle::write does).
//
// Threads: every member function is called on the network thread. Between
// start() and finish() or cancel() the file handle belongs to the worker:
// the network thread only asks whether it is open. The worker starts with
// the first chunk handed to it and ends with the object; should no thread
// be available, each chunk is written on the network thread when full.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/file_handle.h"

namespace trellisnet {

class WriteBehind {
 public:
  static constexpr size_t kChunkBytes = 64 * 1024;
  static constexpr size_t kDepth = 32;

  WriteBehind() = default;
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Appends go to `file` from now on, until finish() or cancel().
  void start(FileHandle& file);
  bool active() const { return file_ != nullptr; }

  // Takes a copy of the bytes; false, taking nothing, once a write failed.
  bool append(const uint8_t* data, size_t size);
  // Writes what is left and waits for every write; nullopt when all was
  // written, else the bytes written before the failed write. Ends the file.
  std::optional<int64_t> finish();
  // Waits for a write in progress and drops the chunks not yet written.
  // Ends the file.
  void cancel();

 private:
  struct Chunk {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kChunkBytes);
    size_t size = 0;
  };

  // Hands the chunk being filled over (or writes it here without a worker).
  void handOver(std::unique_lock<std::mutex>& lock);
  // Writes the chunk at the file's position; the bytes written before a
  // failure, or nullopt.
  std::optional<size_t> write(const Chunk& chunk);
  void run();
  bool startWorker();
  void end(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable work_;  // a chunk was handed over, or stop
  std::condition_variable done_;  // a chunk was written
  FileHandle* file_ = nullptr;
  std::unique_ptr<Chunk> filling_;
  std::deque<std::unique_ptr<Chunk>> queued_;  // handed over, oldest first
  std::vector<std::unique_ptr<Chunk>> spare_;
  bool writing_ = false;  // the worker writes a chunk taken from queued_
  int64_t written_ = 0;   // bytes of this file written so far
  std::optional<int64_t> failedAt_;
  bool stop_ = false;
  bool noWorker_ = false;
  std::thread worker_;
};

}  // namespace trellisnet
