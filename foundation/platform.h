// Platform: what the library asks of the operating system that a test may
// need to replace, in one object: the wall clock, the monotonic clock, a look
// at each change to the file system before it is made, and the blocking
// host-name look-up.
//
// The code reads them through currentUnixTime and nowNanoseconds
// (foundation/clock.h), observeFileChange (foundation/files.h) and the
// resolver's look-up (net/platform/dns_cache.h), which all ask platform().
// That is the system's platform unless a test has installed its own with
// replacePlatformForTesting; tests derive from PlatformOverride
// (tests/support/platform_override.h), which leaves to the platform it
// replaced whatever it does not override.
//
// Threads: any thread may call platform() and the calls of the object it
// returns. An installed object must stay alive, and ready for calls from
// every thread that may still make them, until it is replaced again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The changes the file helpers (foundation/files.h) and FileHandle make to
// the file system.
enum class FileSystemChange {
  MakeDirectory,  // the path: the directory made
  Rename,         // the path: the destination
  Unlink,
  Truncate,
  Create,  // a file opened with O_CREAT
  Write,
  Sync,  // fsync of a file
  SyncDirectory,
};

// The outcome of a host-name look-up. (Not the upper-case names of the other
// enumerations: <netdb.h> defines HOST_NOT_FOUND as a macro.)
enum class DnsResolutionState : int32_t {
  Resolved = 1,          // at least one IPv4 address
  HostNotFound = 2,      // the host does not exist, or has no IPv4 address
  ResolutionFailed = 3,  // any other failure
};

class Platform {
 public:
  // Whole seconds since 1970-01-01 UTC (CLOCK_REALTIME), the low 32 bits.
  virtual uint32_t unixTime();
  // CLOCK_MONOTONIC in nanoseconds; throws std::runtime_error "Could not
  // query perf counter" when the clock cannot be read.
  virtual int64_t monotonicNanoseconds();
  // Runs right before each change of FileSystemChange, with its path; the
  // system's does nothing. A test sees their order through it, or stops the
  // process at any of them.
  virtual void beforeFileChange(FileSystemChange change, const std::string& path);
  // Blocks: getaddrinfo for IPv4 stream addresses of `host`, appended to
  // `addresses` in the system's order (host byte order). Logs its duration
  // and any failure at level Verbose.
  virtual DnsResolutionState resolveHost(const std::string& host, std::vector<uint32_t>& addresses);

 protected:
  // Never deleted through this class; its instances live as long as they
  // are installed.
  ~Platform() = default;
};

// The platform in use.
Platform& platform();

// Test seam: installs `replacement` (null: the system's platform) and
// returns the platform it replaces, for the test to put back.
Platform* replacePlatformForTesting(Platform* replacement);
