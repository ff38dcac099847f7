// Test replacements of the platform (foundation/platform.h).
//
// A PlatformOverride is installed for its lifetime and hands every call it
// does not override to the platform it replaced, so overrides nest: a
// fixture's clock and a test's file watch work together. They must end in
// the reverse order of their start. A subclass calls install() at the end of
// its constructor, once it is whole; the destructor puts the replaced
// platform back. Threads that may still call the platform (the network
// thread, the resolver) must be done with an override before it ends, or it
// must live for the rest of the process.
//
// The most derived class's destructor calls restore() first thing, before
// any part of the object ends, so no thread ever calls into a half-destroyed
// override.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/platform.h"

class PlatformOverride : public Platform {
 public:
  PlatformOverride(const PlatformOverride&) = delete;
  PlatformOverride& operator=(const PlatformOverride&) = delete;

  uint32_t unixTime() override { return replaced_->unixTime(); }
  int64_t monotonicNanoseconds() override { return replaced_->monotonicNanoseconds(); }
  void beforeFileChange(FileSystemChange change, const std::string& path) override {
    replaced_->beforeFileChange(change, path);
  }
  DnsResolutionState resolveHost(const std::string& host,
                                 std::vector<uint32_t>& addresses) override {
    return replaced_->resolveHost(host, addresses);
  }

 protected:
  PlatformOverride() : replaced_(&platform()) {}
  ~PlatformOverride() { restore(); }

  void install() {
    replaced_ = replacePlatformForTesting(this);
    installed_ = true;
  }
  void restore() {
    if (installed_) replacePlatformForTesting(replaced_);
    installed_ = false;
  }

 private:
  Platform* replaced_;
  bool installed_ = false;
};

// Replaces the wall clock, the monotonic clock or both with plain functions;
// a null function keeps the replaced platform's.
class ClockOverride final : public PlatformOverride {
 public:
  using UnixTimeSource = uint32_t (*)();
  using NanosecondSource = int64_t (*)();

  ClockOverride(UnixTimeSource unixTime, NanosecondSource nanoseconds)
      : unixTime_(unixTime), nanoseconds_(nanoseconds) {
    install();
  }
  ~ClockOverride() { restore(); }

  uint32_t unixTime() override {
    return unixTime_ != nullptr ? unixTime_() : PlatformOverride::unixTime();
  }
  int64_t monotonicNanoseconds() override {
    return nanoseconds_ != nullptr ? nanoseconds_() : PlatformOverride::monotonicNanoseconds();
  }

 private:
  const UnixTimeSource unixTime_;
  const NanosecondSource nanoseconds_;
};

// Runs `observer` right before each change to the file system, then hands
// the change on.
class FileChangeWatch final : public PlatformOverride {
 public:
  using Observer = void (*)(FileSystemChange change, const std::string& path);

  explicit FileChangeWatch(Observer observer) : observer_(observer) { install(); }
  ~FileChangeWatch() { restore(); }

  void beforeFileChange(FileSystemChange change, const std::string& path) override {
    observer_(change, path);
    PlatformOverride::beforeFileChange(change, path);
  }

 private:
  const Observer observer_;
};

// Answers every host-name look-up with HostNotFound, so none reaches the
// system resolver.
class RefusingResolver final : public PlatformOverride {
 public:
  RefusingResolver() { install(); }
  ~RefusingResolver() { restore(); }

  DnsResolutionState resolveHost(const std::string&, std::vector<uint32_t>&) override {
    return DnsResolutionState::HostNotFound;
  }
};
