/*
 * Thin wrappers over the Linux file calls, which report failure by their result and mostly leave
 * the reason in errno. Each function that changes the file system calls observeFileChange just
 * before the system call, so the platform hook sees every step in order, including steps that then
 * fail. Status queries use lstat and so describe a symbolic link itself, not its target. The path
 * helpers work on text alone and serve the functions that create missing directories.
 */
#include "foundation/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "foundation/platform.h"
#include "foundation/strings.h"

void observeFileChange(FileSystemChange change, const std::string& path) {
  platform().beforeFileChange(change, path);
}

bool listDirectory(const std::string& path, std::vector<std::string>& names) {
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(path.c_str()), ::closedir);
  if (!directory) return false;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero beforehand. Names are appended to what the caller passed, and those read before an
  // error stay there.
  errno = 0;
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return errno == 0;
}

bool deleteFile(const std::string& path) {
  observeFileChange(FileSystemChange::Unlink, path);
  return ::unlink(path.c_str()) == 0;
}

// Works upwards until something exists, then creates on the way back: for "/a/b" with only "/"
// present, it makes "/a" and then "/a/b". The parent of "/a" is the empty string, which ends the
// recursion.
bool createDirectories(std::string path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  const std::string parent = parentDirectory(path);
  if (!parent.empty() && !createDirectories(parent)) return false;
  observeFileChange(FileSystemChange::MakeDirectory, path);
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  // Another thread or process may have made the directory since the lstat above, which is as good
  // as making it here.
  return errno == EEXIST;
}

bool getFileStatus(const std::string& path, FileStatus& status) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  status.isDirectory = S_ISDIR(st.st_mode) ? 1 : 0;
  status.size = static_cast<int64_t>(st.st_size);
  // Keeps the low 32 bits of the seconds, the same form currentUnixTime() returns, so the two
  // compare directly.
  status.mtime = static_cast<uint32_t>(static_cast<uint64_t>(st.st_mtim.tv_sec));
  return true;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool getFileIdentity(const std::string& path, FileIdentity& identity) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

// Takes status and identity from one lstat, so both describe the same file even if the path is
// replaced meanwhile. Outputs are untouched on failure.
bool getRegularFileStatus(const std::string& path, FileStatus& status, FileIdentity& identity) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  status.isDirectory = 0;
  status.size = static_cast<int64_t>(st.st_size);
  status.mtime = static_cast<uint32_t>(static_cast<uint64_t>(st.st_mtim.tv_sec));
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool absolutePathFromWorkingDirectory(const std::string& path, std::string& absolute) {
  if (!path.empty() && path[0] == '/') {
    absolute = path;
    return true;
  }
  // With a null buffer, getcwd allocates one of the needed size, which must be released with free.
  std::unique_ptr<char, void (*)(void*)> current(::getcwd(nullptr, 0), std::free);
  // getcwd names an unreachable directory "(unreachable)/..." rather than fail.
  if (!current || current.get()[0] != '/') {
    // getcwd succeeded here and set no error, so one is supplied for the caller.
    if (current) errno = ENOENT;
    return false;
  }
  absolute = current.get();
  if (!path.empty()) appendPathComponent(absolute, path);
  return true;
}

std::string absolutePathOf(const std::string& path) {
  std::string absolute;
  return absolutePathFromWorkingDirectory(path, absolute) ? absolute : path;
}

// A backslash counts only when there is no slash at all: "a/b\c" gives "a", "a\b" gives "a", and a
// bare name or "/a" gives the empty string.
std::string parentDirectory(std::string path) {
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) cut = path.rfind('\\');
  if (cut == std::string::npos) return std::string();
  path.resize(cut);
  return path;
}

void appendPathComponent(std::string& base, const std::string& component) {
  // An empty base gets no separator, which would otherwise turn a relative component into an
  // absolute path.
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base.push_back('/');
  base += component;
}

bool moveFile(const std::string& source, const std::string& destination) {
  // The result is ignored: a bare file name has no parent to create, and if a needed directory is
  // missing the rename fails and reports it.
  createDirectories(parentDirectory(destination));
  observeFileChange(FileSystemChange::Rename, destination);
  // RENAME_NOREPLACE makes the check and the move one step: an existing destination fails with
  // EEXIST, with no gap in which another process could create it and be overwritten.
  return ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
         0;
}

// As moveFile, but the destination's directory must already exist, which spares a lookup per file
// when many go to the same place.
bool moveFileIntoDirectory(const std::string& source, const std::string& destination) {
  observeFileChange(FileSystemChange::Rename, destination);
  return ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
         0;
}

bool moveFileReplacing(const std::string& source, const std::string& destination) {
  createDirectories(parentDirectory(destination));
  observeFileChange(FileSystemChange::Rename, destination);
  return ::rename(source.c_str(), destination.c_str()) == 0;
}

bool truncateFile(const std::string& path, int64_t size) {
  observeFileChange(FileSystemChange::Truncate, path);
  return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

// Makes changes to the directory's entries, such as a rename or a new file, durable; syncing the
// file alone does not promise that.
bool syncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  observeFileChange(FileSystemChange::SyncDirectory, path);
  const bool synced = ::fsync(fd) == 0;
  // close may overwrite errno, so the value from fsync is kept and put back for the caller.
  const int error = errno;
  ::close(fd);
  errno = error;
  return synced;
}

bool fileContainsText(const std::string& path, const std::string& needle) {
  // Only a regular file is read: a FIFO would block the caller, and a device
  // could be read without end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd, "rb"), std::fclose);
  // Until fdopen succeeds the descriptor is still ours to close; afterwards fclose closes it along
  // with the stream.
  if (!file) {
    ::close(fd);
    return false;
  }
  char* line = nullptr;
  size_t capacity = 0;
  bool found = false;
  ssize_t length;
  // getline reuses and enlarges one buffer across calls, so it is freed once after the loop, also
  // when the loop breaks early.
  while ((length = ::getline(&line, &capacity, file.get())) >= 0) {
    std::string text(line, static_cast<size_t>(length));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Only the line is upper-cased, so needle must be given in upper case to match letters. The
    // search is per line, so text spanning a line break is not found.
    if (asciiUpper(std::move(text)).find(needle) != std::string::npos) {
      found = true;
      break;
    }
  }
  std::free(line);
  return found;
}
