/*
 * Wraps the POSIX descriptor calls so that one object owns each descriptor and closes it once. The
 * static openers all go through open(), which returns a closed handle on failure, so callers check
 * isOpen() before using the result. Calls that change the file first report to observeFileChange,
 * and a failed system call is logged with the stored path.
 */
#include "foundation/file_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"

namespace trellis::foundation {

FileHandle::~FileHandle() {
  // A handle that never opened, was moved from or is already closed holds -1, and closing that
  // would only log an error.
  if (fd_ != -1) close();
}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  // A moved-from string has unspecified contents, so it is cleared to match the closed state.
  other.path_.clear();
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this == &other) return *this;
  // The old descriptor is closed before path_ is overwritten, so a close error is still logged
  // under its own path.
  if (fd_ != -1) close();
  fd_ = std::exchange(other.fd_, -1);
  path_ = std::move(other.path_);
  other.path_.clear();
  return *this;
}

FileHandle FileHandle::open(const std::string& path, int flags, int mode) {
  FileHandle handle;
  // Reported whenever creation is allowed, even if the file turns out to exist, and before the
  // call, so the observer sees the state prior to it.
  if ((flags & O_CREAT) != 0) observeFileChange(FileSystemChange::Create, path);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    logErrnoError(path, "Error during open");
    return handle;
  }
  handle.fd_ = fd;
  handle.path_ = path;
  return handle;
}

FileHandle FileHandle::openRead(const std::string& path) { return open(path, O_RDONLY, 0); }

FileHandle FileHandle::openReadWrite(const std::string& path, bool create, bool exclusive,
                                     int mode) {
  return open(path, O_RDWR | (create ? O_CREAT : 0) | (exclusive ? O_EXCL : 0), mode);
}

FileHandle FileHandle::openWrite(const std::string& path, bool create, bool exclusive, bool append,
                                 int mode) {
  return open(
      path, O_WRONLY | (create ? O_CREAT : 0) | (exclusive ? O_EXCL : 0) | (append ? O_APPEND : 0),
      mode);
}

int32_t FileHandle::read(void* buffer, uint32_t count) {
  ssize_t n;
  do {
    n = ::read(fd_, buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) logErrnoError(path_, "Error during read");
  // May be less than count, since a short transfer is not repeated here; the caller loops if it
  // needs all the bytes.
  return static_cast<int32_t>(n);
}

int32_t FileHandle::write(const void* buffer, uint32_t count) {
  // Outside the retry loop, so a write interrupted by a signal is still observed once.
  observeFileChange(FileSystemChange::Write, path_);
  ssize_t n;
  do {
    n = ::write(fd_, buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) logErrnoError(path_, "Error during write");
  return static_cast<int32_t>(n);
}

bool FileHandle::seek(int64_t offset, SeekOrigin origin) {
  int whence;
  switch (origin) {
    case SeekOrigin::Begin:
      whence = SEEK_SET;
      break;
    case SeekOrigin::Current:
      whence = SEEK_CUR;
      break;
    case SeekOrigin::End:
      whence = SEEK_END;
      break;
    default:
      throw std::invalid_argument("Invalid seek origin");
  }
  if (::lseek(fd_, offset, whence) < 0) {
    logErrnoError(path_, "Error during seek");
    return false;
  }
  return true;
}

bool FileHandle::fsync() {
  observeFileChange(FileSystemChange::Sync, path_);
  if (::fsync(fd_) != 0) {
    // Saved at once, because building the message may change errno before it is logged.
    const int code = errno;
    logSystemError(formatString("%s (%s)", "Error during fsync", path_.c_str()), code);
    return false;
  }
  return true;
}

bool FileHandle::close() {
  // The handle counts as closed before the system call runs; path_ stays, so the failure below can
  // still name the file.
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  if (::close(fd) != 0) {
    logErrnoError(path_, "Error during close");
    return false;
  }
  return true;
}

}  // namespace trellis::foundation
