// The parts of fuzz_target.h that both mains share.
#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_target.h"

namespace {

// The protobuf runtime writes a line to stderr for every body that lacks a
// required field; millions of them would only slow the fuzzer down.
const struct QuietProtobufRuntime {
  QuietProtobufRuntime() { google::protobuf::SetLogHandler(nullptr); }
} quietProtobufRuntime;

}  // namespace

bool writeFuzzSeedsTo(const std::string& directory) {
  FuzzSeedSink sink;
  writeFuzzSeeds(sink);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", directory.c_str(), error.message().c_str());
    return false;
  }
  for (const FuzzSeedSink::Seed& seed : sink.seeds()) {
    const std::string path = directory + "/" + seed.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

void fuzzFailure(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz invariant failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}
