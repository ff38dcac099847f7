// File-system helpers on UTF-8 paths. "/" is the separator.
//
// These report failure by their result only; callers log.
#pragma once

#include <cstdint>
#include <string>

struct FileStatus {
  int32_t isDirectory;  // 1 for a directory, 0 otherwise
  int64_t size;         // bytes
  uint32_t mtime;       // last write, whole seconds since 1970 (unsigned)
};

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

// True when a line of the file (split at line feeds, one trailing carriage
// return dropped, ASCII letters upper-cased) contains the needle, which the
// caller passes upper-cased. A match never spans two lines. Anything but a
// regular file (a FIFO, a device) gives false without being read.
bool fileContainsText(const std::string& path, const std::string& needle);
