// What every fuzz target provides, and the helpers they share.
//
// A target is one source file defining
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
//   void writeFuzzSeeds(FuzzSeedSink& seeds);
// and nothing with a main. It is linked either with libFuzzer (the clang
// build of scripts/fuzz) or with the replay main, which runs given files and
// directories through it once each (the ordinary builds, as CTest entries).
// In both, running the program with --write-seeds=DIR writes the target's
// seed corpus into DIR and exits; the build does that, so the seeds are
// always made by the serialisers of the code under test.
//
// A target reports a finding by crashing: a sanitizer report, an uncaught
// exception, or fuzzCheck below. Each input must leave no state behind that
// changes how the next one runs (libFuzzer runs many in one process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Collects named seed inputs; see writeFuzzSeeds.
class FuzzSeedSink {
 public:
  // `name` becomes the file name; it must be unique within the target.
  void add(const std::string& name, const std::string& bytes) { seeds_.push_back({name, bytes}); }

  struct Seed {
    std::string name;
    std::string bytes;
  };
  const std::vector<Seed>& seeds() const { return seeds_; }

 private:
  std::vector<Seed> seeds_;
};

// Defined by each target.
void writeFuzzSeeds(FuzzSeedSink& seeds);

// Writes the target's seeds into `directory` (created when missing); false
// after printing why when a file cannot be written.
bool writeFuzzSeedsTo(const std::string& directory);

// The flag both mains recognise; its value is the directory.
inline constexpr char kWriteSeedsFlag[] = "--write-seeds=";

// Ends the process with a message when an invariant a target checks does
// not hold, so the fuzzer keeps the input as a crash.
[[noreturn]] void fuzzFailure(const char* what, const char* file, int line);
#define fuzzCheck(condition, what) \
  ((condition) ? static_cast<void>(0) : fuzzFailure(what, __FILE__, __LINE__))

// Reads a fuzz input front to back. Reading past the end yields zeros and
// empty pieces, so a decoder never has to test the size first; atEnd() ends
// its loop.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool atEnd() const { return position_ >= size_; }
  size_t remaining() const { return size_ - position_; }

  uint8_t byte() { return atEnd() ? 0 : data_[position_++]; }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  uint32_t u32() { return uint32_t{u16()} << 16 | u16(); }
  uint64_t u64() { return uint64_t{u32()} << 32 | u32(); }
  bool flag() { return (byte() & 1) != 0; }

  // Up to `count` bytes (fewer at the end of the input).
  std::string bytes(size_t count) {
    const size_t taken = count < remaining() ? count : remaining();
    std::string out(reinterpret_cast<const char*>(data_ + position_), taken);
    position_ += taken;
    return out;
  }
  std::string rest() { return bytes(remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};
