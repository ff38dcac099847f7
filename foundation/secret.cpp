#include "foundation/secret.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <new>

#include "foundation/log.h"

namespace trellis::foundation {

namespace {

std::atomic<int> failingAllocations{0};
std::atomic<bool> warned{false};

}  // namespace

SecretBytes::SecretBytes(size_t size) {
  allocate(size);
  if (size_ > 0) std::memset(data_, 0, size_);
}

SecretBytes::SecretBytes(const void* data, size_t size) {
  allocate(size);
  if (size_ > 0) std::memcpy(data_, data, size_);
}

SecretBytes SecretBytes::fromText(const char* text) {
  return text == nullptr ? SecretBytes() : SecretBytes(text, std::strlen(text));
}

void SecretBytes::allocate(size_t size) {
  if (size == 0) return;
  void* guarded = nullptr;
  if (failingAllocations.load() > 0) {
    --failingAllocations;
  } else {
    guarded = sodium_malloc(size);
  }
  if (guarded != nullptr) {
    data_ = static_cast<uint8_t*>(guarded);
    guarded_ = true;
  } else {
    data_ = new uint8_t[size];
    guarded_ = false;
    if (!warned.exchange(true)) {
      logError(
          "Secure memory not available: secrets are kept in ordinary memory, wiped on release");
    }
  }
  size_ = size;
}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), guarded_(other.guarded_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.guarded_ = false;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = other.data_;
    size_ = other.size_;
    guarded_ = other.guarded_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.guarded_ = false;
  }
  return *this;
}

void SecretBytes::clear() {
  if (data_ == nullptr) return;
  if (guarded_) {
    sodium_free(data_);  // wipes first
  } else {
    sodium_memzero(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  guarded_ = false;
}

void SecretBytes::failGuardedAllocationsForTesting(int count) { failingAllocations.store(count); }

Key SecretKey::get() const {
  Key key;
  std::memcpy(key.data(), bytes_.data(), key.size());
  return key;
}

void SecretKey::set(const Key& key) { std::memcpy(bytes_.data(), key.data(), key.size()); }

void SecretKey::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool SecretKey::isZero() const { return sodium_is_zero(bytes_.data(), bytes_.size()) == 1; }

}  // namespace trellis::foundation
