// File-system helpers on UTF-8 paths. "/" is the separator.
//
// These report failure by their result only; callers log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/platform.h"

struct FileStatus {
  int32_t isDirectory;  // 1 for a directory, 0 otherwise
  int64_t size;         // bytes
  uint32_t mtime;       // last write, whole seconds since 1970 (unsigned)
};

// What a rename keeps of a file: its device and inode numbers.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The names in a directory, "." and ".." left out, in no particular order.
// False (errno set) when the directory cannot be read.
bool listDirectory(const std::string& path, std::vector<std::string>& names);

// Unlinks a file; never removes a directory.
bool deleteFile(const std::string& path);

// True when something already exists at the path (file or directory), or
// when the directory and its missing parents were created.
bool createDirectories(std::string path);

// Follows no link at the last component (lstat). The record is written only
// on success.
bool getFileStatus(const std::string& path, FileStatus& status);

// True when the path names a regular file (not a link, directory or device).
bool isRegularFile(const std::string& path);

// The identity of what lies at the path (lstat); false when nothing does.
bool getFileIdentity(const std::string& path, FileIdentity& identity);

// One lstat: true when the path names a regular file, whose status and
// identity are then written.
bool getRegularFileStatus(const std::string& path, FileStatus& status, FileIdentity& identity);

// The path itself when it begins with "/", otherwise the process's current
// directory, "/" and the path ("" gives the current directory); nothing is
// resolved (no symbolic link, no ".."). False, with errno set, when the
// current directory cannot be read.
bool absolutePathFromWorkingDirectory(const std::string& path, std::string& absolute);
// As above; the path itself when the current directory cannot be read.
std::string absolutePathOf(const std::string& path);

// The text before the last "/"; only when there is none, before the last
// "\"; "" when there is neither.
std::string parentDirectory(std::string path);

// Appends "/" (unless the base is empty or ends in a separator), then the
// component.
void appendPathComponent(std::string& base, const std::string& component);

// Renames, creating the destination's parent first. moveFile never replaces
// an existing destination; moveFileReplacing does. Neither copies across file
// systems.
bool moveFile(const std::string& source, const std::string& destination);
bool moveFileReplacing(const std::string& source, const std::string& destination);
// As moveFile, for a destination whose parent directory exists.
bool moveFileIntoDirectory(const std::string& source, const std::string& destination);

// Cuts a file to `size` bytes.
bool truncateFile(const std::string& path, int64_t size);

// Makes the directory's entries (files created, renamed or removed in it)
// durable: fsync of the directory itself.
bool syncDirectory(const std::string& path);

// True when a line of the file (split at line feeds, one trailing carriage
// return dropped, ASCII letters upper-cased) contains the needle, which the
// caller passes upper-cased. A match never spans two lines. Anything but a
// regular file (a FIFO, a device) gives false without being read.
bool fileContainsText(const std::string& path, const std::string& needle);

// Called by this layer and FileHandle right before each change of
// FileSystemChange (foundation/platform.h) they make: hands it to the
// platform's beforeFileChange.
void observeFileChange(FileSystemChange change, const std::string& path);
