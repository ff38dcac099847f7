/*
 * Implements the small helpers the benchmark's processes share: the clock, line splitting, hex
 * text, whole-buffer descriptor I/O, file reading and staged names. They keep no state between
 * calls, except for SetDigest, which feeds names and contents into one running SHA-256. Its result
 * depends on the order of the add calls, so two sides agree only when they add the same files in
 * the same order.
 */
#include "bench/e2e/support.h"

#include <sodium.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace e2e {

int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::vector<std::string> splitWords(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string hex(const unsigned char* bytes, size_t size) {
  // sodium_bin2hex writes a closing NUL, so the buffer has one byte more, which pop_back drops
  // again.
  std::string text(size * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, size);
  text.pop_back();
  return text;
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// An empty file gives an empty string; nullopt means only that the file could not be opened.
std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// digits is a minimum width: 12345 with 4 gives file-12345.bin, uncut.
std::string stagedName(int index, int digits) {
  char name[32];
  std::snprintf(name, sizeof name, "file-%0*d.bin", digits, index);
  return name;
}

SetDigest::SetDigest() { crypto_hash_sha256_init(&state_); }

void SetDigest::add(const std::string& name, const std::string& content) {
  // The + 1 takes in the name's NUL, so "ab" with "c" and "a" with "bc" hash differently.
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(name.data()),
                            name.size() + 1);
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(content.data()),
                            content.size());
}

// Call once, after the last add: finalizing ends the hash state, which only the constructor
// initializes.
std::string SetDigest::finish() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_, digest);
  return hex(digest, sizeof digest);
}

}  // namespace e2e
