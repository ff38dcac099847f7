// SecretBytes and SecretKey: where passwords and keys live.
//
// The bytes are held in memory from sodium_malloc, which core dumps leave
// out and which is wiped when it is freed. Where that allocation fails, the
// bytes go to ordinary memory, wiped on release, and one warning is logged
// for the process ("Secure memory not available ..."), so nothing refuses
// to work. The types are move-only, and a move hands the one buffer over:
// unlike a std::string, whose short contents a move copies and leaves
// behind, no copy of the secret remains in the object moved from.
//
// Threads: an object is used by one thread at a time; the warning's flag is
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/crypto.h"

namespace trellis::foundation {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` bytes, all zero.
  explicit SecretBytes(size_t size);
  SecretBytes(const void* data, size_t size);
  // The bytes of a NUL-terminated text (none for null).
  static SecretBytes fromText(const char* text);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // A copy in a buffer of its own.
  SecretBytes copy() const { return SecretBytes(data_, size_); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }
  // Wipes and frees the buffer; empty afterwards.
  void clear();
  // The buffer came from sodium_malloc (false for an empty one).
  bool isGuarded() const { return guarded_; }

  // Test seam: the next `count` sodium_malloc allocations fail.
  static void failGuardedAllocationsForTesting(int count);

 private:
  void allocate(size_t size);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool guarded_ = false;
};

// A 32-byte key in SecretBytes; all zero until set.
class SecretKey {
 public:
  SecretKey() : bytes_(sizeof(Key)) {}

  Key get() const;
  void set(const Key& key);
  void wipe();
  bool isZero() const;
  bool isGuarded() const { return bytes_.isGuarded(); }

 private:
  SecretBytes bytes_;
};

}  // namespace trellis::foundation
