// FileHandle: an owned file descriptor with the path it was opened with.
//
// Failures are logged once ("Error during open", "... read", "... write",
// "... seek", "... close", "... fsync") and reported by the result; only a bad
// seek origin throws. One thread at a time may use a handle.
#pragma once

#include <cstdint>
#include <string>

namespace trellis::foundation {

enum class SeekOrigin : int32_t { Begin = 0, Current = 1, End = 2 };

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  static FileHandle openRead(const std::string& path);
  static FileHandle openReadWrite(const std::string& path, bool create, bool exclusive, int mode);
  static FileHandle openWrite(const std::string& path, bool create, bool exclusive, bool append,
                              int mode);

  // Bytes read (0 at end of file) or written; negative on failure. Retries
  // when interrupted by a signal.
  int32_t read(void* buffer, uint32_t count);
  int32_t write(const void* buffer, uint32_t count);
  // Throws std::invalid_argument "Invalid seek origin" for an unknown origin.
  bool seek(int64_t offset, SeekOrigin origin);
  bool fsync();
  // Always leaves the handle closed, even when the system call fails, so the
  // descriptor is never closed twice.
  bool close();

  bool isOpen() const { return fd_ != -1; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  static FileHandle open(const std::string& path, int flags, int mode);

  int fd_ = -1;
  std::string path_;
};

}  // namespace trellis::foundation
