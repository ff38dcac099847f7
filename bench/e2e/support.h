// What the end-to-end benchmark's driver and its device program share: the
// clock both read, whole reads and writes, words of a line, and the names
// of the files a round stages.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = 1 << 30;
constexpr int64_t kSmallFile = 4096;

// CLOCK_MONOTONIC in nanoseconds: every network namespace shares it, so the
// devices' stamps and the driver's compare.
int64_t nowNs();

// The words of a line, split at blanks.
std::vector<std::string> splitWords(const std::string& line);

// Lowercase hexadecimal.
std::string hex(const unsigned char* bytes, size_t size);

// The whole buffer, through EINTR and short writes; false on an error or
// the end of the stream.
bool writeAll(int fd, const void* data, size_t size);
bool readAll(int fd, void* data, size_t size);

std::optional<std::string> readWhole(const std::string& path);

// "file-0042.bin" for (42, 4): the staged files of a round, made by the
// driver and added by a device in this order.
std::string stagedName(int index, int digits);

// The digest of a set of files: SHA-256 over each name (with its NUL) and
// content, added in name order.
class SetDigest {
 public:
  SetDigest();
  void add(const std::string& name, const std::string& content);
  std::string finish();

 private:
  crypto_hash_sha256_state state_;
};

}  // namespace e2e
