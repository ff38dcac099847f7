// What the machine allows, measured by the driver beside each round, and
// the files a round stages for the devices to add. Everything here works on
// the file system the lab's namespaces share and needs no namespace of its
// own. Each throws std::runtime_error when a step fails.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace e2e {

// One core sealing `bytes` in 65,000-byte payloads (crypto_secretbox), MB/s.
double sealRate(int64_t bytes);

// Writing `bytes` into a new file in `directory` in 64 KiB writes, the
// library's size, with fsync, MB/s. Larger writes take large page-cache
// folios on some kernels, slow to set up, which would measure the page
// cache rather than the disk.
double diskRate(const std::string& directory, int64_t bytes);

// The serial floor of completing `count` downloads in `directory`, files per
// second: per file a 4 KiB file written and fsynced, then an SQLite
// connection opened, BEGIN IMMEDIATE, the directory fsynced, one files row
// updated, COMMIT. The files stay until the end of the run: on ext4, files
// made soon after many were deleted nearby cost far more (the new inode is
// sought past every recently deleted one), which would land on the
// library's part.
double completionFloor(const std::string& directory, int count);

// SQLite's own rate of inserting `count` rows of the files table's shape,
// with its indexes, in one transaction, rows per second.
double sqliteRate(const std::string& directory, int count);

// A file of `bytes` random bytes, synced; its SHA-256.
std::string makeFile(const std::string& path, int64_t bytes);

// `count` random files of `size` bytes named stagedName(i, digits) in
// `directory`, then sync(); the SHA-256 over each name and content, in name
// order (what the device's "digest" computes).
std::string makeFiles(const std::string& directory, int count, int64_t size, int digits);

// `count` one-byte files "x" named stagedName(i, 7), then sync().
void makeOnes(const std::string& directory, int count);

// Polls the database of the device whose storage root is `root` on a
// read-only connection of its own, every 50 ms for up to `seconds`, until
// the one-number query `sql` reaches `count`. The last count and when it was
// reached (-1 when it was not).
struct Counted {
  int64_t rows = -1;
  int64_t ns = -1;
};
Counted waitForRows(const std::string& root, const std::string& sql, int64_t count, int seconds);

// Bytes through the interfaces but lo of the network namespace process `pid`
// runs in, both ways.
int64_t netBytes(pid_t pid);

}  // namespace e2e
