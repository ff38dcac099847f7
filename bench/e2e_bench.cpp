// End to end: two devices of one account syncing through the shared library,
// each a process in a network namespace of its own, in a lab this program
// builds and removes (a bridge in a namespace of its own, the test servers
// in a third, no route out). Device A signs up, device B signs in with the
// same e-mail and password and fetches files up to 2 GiB automatically;
// every round starts both on fresh roots. Times are CLOCK_MONOTONIC, which
// all namespaces share: the devices report theirs back over their pipes.
//
// Each round measures, back to back, what the network and the machine allow
// and what the library achieves, and prints both with their ratio; the
// median round is the headline, with the least and the most.
//   P1  one 1 GiB random file: from just before A's trellis_addFile to B's
//       trellis_continueSync returning its id, in MB/s (10^6 bytes), beside
//       the limit: the lowest of raw TCP from A to B (one stream, 1 GiB from
//       memory in 1 MiB writes), one core sealing 65,000-byte payloads
//       (crypto_secretbox) and writing 1 GiB with fsync into B's root. B's
//       copy is checked by SHA-256 afterwards. Goal: 75% of the limit.
//   P2  10,000 files of 4 KiB with distinct names: from before A's
//       trellis_addFiles to B's last id, in files/s and MB/s, beside raw TCP
//       and B's serial completion floor (per file: open an SQLite
//       connection, BEGIN IMMEDIATE, update one row, COMMIT, write and fsync
//       a 4 KiB file and fsync its directory). Goal: 530 files/s.
//   P3  one 4 KiB file added while both devices are idle: from before A's
//       trellis_addFile to B's id, beside the 4 KiB TCP round trip between
//       the two namespaces (median of 100). Goal: 30 ms or less.
//   The peak RSS (VmHWM, reset through clear_refs before the library's part
//   of each round) of A and B in every P1 and P2 round. Goal: 64 MiB or
//   less each during P1.
//
//   P7  scale: A adds N one-byte files (N = 100,000 and 1,000,000 in calls
//       of 10,000; 400,000 in one call) while B, with automatic downloads
//       off, waits until it lists N remote rows; then A labels all N in one
//       call and B waits for the label on every one. A's add time and rate,
//       B's lag after A's last add beside N / (0.5 x SQLite's raw rate of
//       inserting N rows of the files table's shape in one transaction),
//       N over the time from A's first add, the rows B received (re-sending
//       shows), the bytes through B's interface and both peaks. Goals: it
//       completes; rows received <= 1.1 x N (adding and labelling each);
//       the lag goal; 128 MiB per device with calls of 10,000 (A's peak in
//       one call is printed beside the arrays trellis_addFiles returns);
//       trellis_signout on A returns within 5 s while pages are queued.
//
// usage: e2e_bench [--quick] [--rounds N] [--parts P1,P2,P3,P7] [--logs DIR]
//                  [--profile CMD]
//   --rounds N   N rounds of P1 and of P2 (default 3; P3 makes 20)
//   --quick      one round of P1 with 256 MiB, of P2 with 2,000 files, 5
//                rounds of P3, and P7 with 20,000 and 40,000 files: for
//                trying it out
//   --parts      which parts run (default P1,P2,P3; P7 only when named)
//   --logs DIR   keeps the logs of the devices and servers in DIR
//   --profile CMD  runs CMD (sh -c) beside B during each P1 and P2 round,
//                {pid} and {round} (P2's rounds from 101) replaced, and stops
//                it with SIGINT when the files have arrived (perf record -p
//                {pid} ..., say)
// It needs root (network namespaces); without, it says so and exits 77.
// The devices are this program again: e2e_bench --device NAME, run through
// "ip netns exec" and driven by line commands on their standard input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/trellis.h"
#include "tools/host/sync_pump.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = 1 << 30;
constexpr int64_t kDiskWrite = 64 * 1024;
constexpr int64_t kSmallFile = 4096;
constexpr size_t kSealPayload = 65000;
constexpr int64_t kAutoDownloadLimitB = 2 * kGiB;
constexpr int64_t kMeteredSizeLimit = 10000;
constexpr int kRoundTrips = 100;
constexpr int kRawPort = 40001;
constexpr int kEchoPort = 40002;
constexpr const char kEmail[] = "bench@example.com";
constexpr const char kPassword[] = "bench-password";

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

bool syncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// ======================================================================
// The device: one library instance, driven by line commands. Every reply
// and event is one line on standard output; the library's log goes to
// standard error.

namespace device {

std::mutex& outputMutex() {
  static auto* const mutex = new std::mutex;  // never destroyed: callbacks may outlive main
  return *mutex;
}

void emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex());
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Tracing: while on, the device writes what it sees happen (records queued
// by the library, trellis_continueSync returning, every fsync and fdatasync
// of the process with its file and duration) into its log, each line, like
// every library line, stamped with CLOCK_MONOTONIC nanoseconds, so the
// driver can lay both devices' steps side by side.
std::atomic<bool> tracing{false};

void logLine(char level, const std::string& text) {
  std::fprintf(stderr, "%lld %c %s\n", static_cast<long long>(nowNs()), level, text.c_str());
}

void trace(const std::string& text) {
  if (tracing.load(std::memory_order_relaxed)) logLine('T', text);
}

// The last two components of the file an fd names.
std::string fileOf(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return "?";
  const std::string path(target, static_cast<size_t>(n));
  const size_t last = path.rfind('/');
  const size_t before =
      last == std::string::npos || last == 0 ? std::string::npos : path.rfind('/', last - 1);
  return before == std::string::npos ? path : path.substr(before + 1);
}

void traceSync(const char* call, int fd, int64_t start) {
  if (!tracing.load(std::memory_order_relaxed)) return;
  const int64_t end = nowNs();
  logLine('T', std::string("sync ") + call + " " + fileOf(fd) + " " +
                   std::to_string((end - start) / 1000) + " us tid " +
                   std::to_string(static_cast<long>(::syscall(SYS_gettid))));
}

// The host calls the content and sync functions one at a time.
std::mutex& libraryMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

// The ids trellis_continueSync returned; "expect N" waits for N more.
struct Arrivals {
  std::mutex mutex;
  int64_t target = -1;
  int64_t count = 0;
  std::vector<std::string> ids;
};

Arrivals& arrivals() {
  static auto* const a = new Arrivals;
  return *a;
}

// The host's sync thread: woken by incomingAvailable (which must return at
// once), it calls trellis_continueSync while records are outstanding.
trellishost::SyncPump& pump() {
  static auto* const p = new trellishost::SyncPump(libraryMutex(), [](const StringArray& results) {
    const int64_t returned = nowNs();
    trace("continueSync returned " + std::to_string(results.count) + " results");
    Arrivals& a = arrivals();
    std::lock_guard<std::mutex> guard(a.mutex);
    for (int32_t i = 0; i < results.count; ++i) {
      if (std::strcmp(results.items[i], "METADATA") == 0) continue;
      a.ids.push_back(results.items[i]);
      ++a.count;
      if (a.target >= 0 && a.count == a.target) {
        emit("arrived " + std::to_string(a.count) + " " + std::to_string(returned) + " " +
             a.ids.back());
        a.target = -1;
      }
    }
  });
  return *p;
}

// File rows this device merged from peers' answers, counted from the
// merge's "Updated N items in S s" line (N: the answer's file elements).
std::atomic<int64_t>& mergedRows() {
  static auto* const rows = new std::atomic<int64_t>{0};
  return *rows;
}

NetServiceCallbacks callbacks() {
  NetServiceCallbacks c{};
  c.log = [](void*, int32_t level, const char* text) {
    long long items = 0;
    if (std::sscanf(text, "Updated %lld items in", &items) == 1) mergedRows() += items;
    logLine(static_cast<char>(level), text);
  };
  c.incomingAvailable = [](void*) {
    trace("record queued");
    pump().recordQueued();
  };
  c.newConnection = [](void*, const char* peer, const char*, const char*, bool, bool relayed,
                       bool) {
    emit(std::string("connected ") + peer + (relayed ? " relayed" : " local"));
  };
  c.connectionClosed = [](void*, const char* peer) { emit(std::string("closed ") + peer); };
  c.signupResult = [](void*, const char* result, const char*, int32_t) {
    emit(std::string("signup ") + result);
  };
  c.signinResult = [](void*, const char* result, const char*, int32_t) {
    emit(std::string("signin ") + result);
  };
  return c;
}

int listenOn(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectTo(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Receives one stream to its end: "rawrecv BYTES END".
void rawReceive(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  std::vector<char> buffer(kMiB);
  int64_t received = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += n;
  }
  const int64_t end = nowNs();
  ::close(fd);
  emit("rawrecv " + std::to_string(received) + " " + std::to_string(end));
}

// Sends `bytes` from one 1 MiB buffer in 1 MiB writes: "rawsent START".
void rawSend(const std::string& address, int port, int64_t bytes) {
  const int fd = connectTo(address, port);
  if (fd < 0) return emit("error rawsend: cannot connect");
  std::vector<char> buffer(kMiB);
  randombytes_buf(buffer.data(), buffer.size());
  const int64_t start = nowNs();
  for (int64_t sent = 0; sent < bytes;) {
    const ssize_t n =
        ::send(fd, buffer.data(), static_cast<size_t>(std::min<int64_t>(kMiB, bytes - sent)),
               MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += n;
  }
  ::close(fd);
  emit("rawsent " + std::to_string(start));
}

void echoServe(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<char> buffer(kSmallFile);
  while (readAll(fd, buffer.data(), buffer.size()) && writeAll(fd, buffer.data(), buffer.size())) {
  }
  ::close(fd);
}

// The median of `count` round trips of 4 KiB each way: "rtt NANOSECONDS".
void roundTrips(const std::string& address, int port, int count) {
  const int fd = connectTo(address, port);
  if (fd < 0) return emit("error rtt: cannot connect");
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<char> buffer(kSmallFile, 'r');
  std::vector<int64_t> times;
  for (int i = -10; i < count; ++i) {  // ten to warm up
    const int64_t start = nowNs();
    if (!writeAll(fd, buffer.data(), buffer.size()) || !readAll(fd, buffer.data(), buffer.size())) {
      ::close(fd);
      return emit("error rtt: the stream broke");
    }
    if (i >= 0) times.push_back(nowNs() - start);
  }
  ::close(fd);
  std::sort(times.begin(), times.end());
  emit("rtt " + std::to_string(times[times.size() / 2]));
}

// One core sealing `bytes` in 65,000-byte payloads: "seal MB/S".
void sealRate(int64_t bytes) {
  std::vector<unsigned char> plain(kSealPayload), sealed(kSealPayload + crypto_secretbox_MACBYTES);
  unsigned char key[crypto_secretbox_KEYBYTES], nonce[crypto_secretbox_NONCEBYTES];
  randombytes_buf(plain.data(), plain.size());
  randombytes_buf(key, sizeof key);
  randombytes_buf(nonce, sizeof nonce);
  const int64_t payloads = bytes / static_cast<int64_t>(kSealPayload);
  const int64_t start = nowNs();
  for (int64_t i = 0; i < payloads; ++i) {
    crypto_secretbox_easy(sealed.data(), plain.data(), plain.size(), nonce, key);
    sodium_increment(nonce, sizeof nonce);
  }
  const double seconds = static_cast<double>(nowNs() - start) / 1e9;
  emit("seal " + std::to_string(static_cast<double>(payloads) * kSealPayload / seconds / 1e6));
}

// Writes `bytes` into a new file in `directory` and fsyncs it: "disk MB/S".
// The writes are of kDiskWrite bytes, as large as the library's: on some
// kernels larger writes take large page-cache folios that are slow to set
// up, which would measure the page cache rather than the disk.
void diskRate(const std::string& directory, int64_t bytes) {
  const std::string path = directory + "/disk-rate.bin";
  std::vector<char> buffer(kDiskWrite);
  randombytes_buf(buffer.data(), buffer.size());
  const int64_t start = nowNs();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (int64_t written = 0; ok && written < bytes; written += kDiskWrite) {
    ok = writeAll(fd, buffer.data(),
                  static_cast<size_t>(std::min<int64_t>(kDiskWrite, bytes - written)));
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  const double seconds = static_cast<double>(nowNs() - start) / 1e9;
  ::unlink(path.c_str());
  if (!ok) return emit("error disk: cannot write " + path);
  emit("disk " + std::to_string(static_cast<double>(bytes) / seconds / 1e6));
}

// The serial floor of completing `count` downloads in `directory`: per
// file, a 4 KiB file written and fsynced, then an SQLite connection opened,
// BEGIN IMMEDIATE, its directory fsynced, one files row updated, COMMIT.
// "floor FILES/S".
void completionFloor(const std::string& directory, int count) {
  const std::string database = directory + "/floor.db", files = directory + "/floor-files";
  fs::create_directories(files);
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE files(id TEXT PRIMARY KEY, path TEXT, name TEXT, size INTEGER, "
               "state INTEGER, hash INTEGER); BEGIN",
               nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    const std::string sql = "INSERT INTO files VALUES('" + std::to_string(i) + "', '', 'f" +
                            std::to_string(i) + "', 4096, 2, 0)";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::vector<char> content(kSmallFile);
  randombytes_buf(content.data(), content.size());
  bool ok = true;
  const int64_t start = nowNs();
  for (int i = 0; ok && i < count; ++i) {
    const std::string path = files + "/f" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ok = fd >= 0 && writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    sqlite3* c = nullptr;
    ok = ok && sqlite3_open_v2(database.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(c, 5000);
    ok = ok && sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    ok = ok && syncPath(files);
    sqlite3_stmt* update = nullptr;
    ok = ok && sqlite3_prepare_v2(c, "UPDATE files SET path = ?, state = 1, hash = 0 WHERE id = ?",
                                  -1, &update, nullptr) == SQLITE_OK;
    const std::string id = std::to_string(i);
    if (update != nullptr) {
      sqlite3_bind_text(update, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(update, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      ok = ok && sqlite3_step(update) == SQLITE_DONE;
      sqlite3_finalize(update);
    }
    ok = ok && sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(c);
  }
  const double seconds = static_cast<double>(nowNs() - start) / 1e9;
  // The files stay until the end of the run: on ext4, files made soon after
  // many were deleted nearby cost far more (the new inode is sought past
  // every recently deleted one), which would land on the library's part.
  fs::remove(database);
  if (!ok) return emit("error floor: a step failed");
  emit("floor " + std::to_string(count / seconds));
}

// A file of `bytes` random bytes, synced: "made SHA-256".
void makeFile(const std::string& path, int64_t bytes) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(kMiB);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (int64_t written = 0; ok && written < bytes; written += kMiB) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kMiB, bytes - written));
    randombytes_buf(buffer.data(), n);
    crypto_hash_sha256_update(&state, buffer.data(), n);
    ok = writeAll(fd, buffer.data(), n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) return emit("error makefile: cannot write " + path);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  emit("made " + hex(digest, sizeof digest));
}

std::string smallFileName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "file-%05d.bin", i);
  return name;
}

// The digest of a set of files: SHA-256 over each name and content, in name
// order.
class SetDigest {
 public:
  SetDigest() { crypto_hash_sha256_init(&state_); }
  void add(const std::string& name, const std::string& content) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(name.data()),
                              name.size() + 1);
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(content.data()),
                              content.size());
  }
  std::string finish() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    return hex(digest, sizeof digest);
  }

 private:
  crypto_hash_sha256_state state_;
};

// `count` random files of `size` bytes with distinct names, synced: "made DIGEST".
void makeFiles(const std::string& directory, int count, int64_t size) {
  fs::create_directories(directory);
  SetDigest digest;
  std::string content(static_cast<size_t>(size), '\0');
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    randombytes_buf(content.data(), content.size());
    const std::string name = smallFileName(i);
    const int fd =
        ::open((directory + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok = fd >= 0 && writeAll(fd, content.data(), content.size());
    if (fd >= 0) ::close(fd);
    digest.add(name, content);
  }
  ::sync();
  if (!ok) return emit("error makefiles: cannot write in " + directory);
  emit("made " + digest.finish());
}

// The arrived files as B holds them: "digest DIGEST COUNT" over those held
// here, in name order.
void arrivedDigest() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(arrivals().mutex);
    ids = arrivals().ids;
  }
  std::vector<std::pair<std::string, std::string>> files;  // name, path
  {
    std::lock_guard<std::mutex> library(libraryMutex());
    for (const std::string& id : ids) {
      FileInfo info = trellis_getContentFileInfo(id.c_str());
      if (!info.isRemote && info.path[0] != '\0') files.emplace_back(info.name, info.path);
      releaseFileInfo(info);
    }
  }
  std::sort(files.begin(), files.end());
  SetDigest digest;
  for (const auto& [name, path] : files) digest.add(name, readWhole(path).value_or(""));
  emit("digest " + digest.finish() + " " + std::to_string(files.size()));
}

// The SHA-256 of the file's copy here: "hash SHA-256".
void hashOf(const std::string& id) {
  std::string path;
  {
    std::lock_guard<std::mutex> library(libraryMutex());
    FileInfo info = trellis_getContentFileInfo(id.c_str());
    if (!info.isRemote) path = info.path;
    releaseFileInfo(info);
  }
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return emit("hash none");
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(kMiB);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  emit("hash " + hex(digest, sizeof digest));
}

void useRoot(const std::string& name, const std::string& root, int64_t autoDownloadLimit) {
  fs::create_directories(root);
  std::lock_guard<std::mutex> library(libraryMutex());
  trellis_init(name.c_str(), "Linux", "e2e_bench", root.c_str());
  trellis_configure(root.c_str(), "", (root + "/tmp").c_str(), 0, nullptr, 0, nullptr, 0, nullptr,
                    INT64_MAX, kMeteredSizeLimit, autoDownloadLimit);
  // A device that has been syncing has its database: made here (the first
  // content call makes it), so that no round pays for creating it.
  trellis_getOverallSize();
  {
    Arrivals& a = arrivals();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.ids.clear();
    a.count = 0;
    a.target = -1;
  }
  mergedRows() = 0;
  emit("root");
}

void waitIdle() {
  for (;;) {
    bool syncing = false;
    {
      std::lock_guard<std::mutex> library(libraryMutex());
      syncing = trellis_isSyncingPendingFiles();
    }
    if (!syncing) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  emit("idle");
}

void addOne(const std::string& path) {
  std::lock_guard<std::mutex> library(libraryMutex());
  const int64_t start = nowNs();
  char* id = trellis_addFile(path.c_str(), fs::path(path).filename().c_str(), "");
  const std::string text = id;
  releaseString(id);
  emit("added " + (text.empty() ? std::string("none") : text) + " " + std::to_string(start));
}

void addMany(const std::string& directory, int count) {
  std::vector<std::string> paths, names;
  for (int i = 0; i < count; ++i) {
    names.push_back(smallFileName(i));
    paths.push_back(directory + "/" + names.back());
  }
  std::vector<const char*> p, n, e;
  for (int i = 0; i < count; ++i) {
    p.push_back(paths[i].c_str());
    n.push_back(names[i].c_str());
    e.push_back("");
  }
  std::lock_guard<std::mutex> library(libraryMutex());
  const int64_t start = nowNs();
  FileInfoArray added = trellis_addFiles(count, p.data(), count, n.data(), count, e.data());
  const int32_t addedCount = added.count;
  releaseFileInfoArray(added.count, added.items);
  emit("added " + std::to_string(addedCount) + " " + std::to_string(start));
}

// --- The scale part (P7)

// Where addOnes keeps the ids it added, one a line, for labelAll: on disk,
// so that the benchmark's own list does not count in the device's memory
// while it adds.
std::string& addedIdsPath() {
  static auto* const path = new std::string;
  return *path;
}

// `count` one-byte files "file-NNNNNNN.bin" in `directory`, synced once:
// "made COUNT".
void makeOnes(const std::string& directory, int count) {
  fs::create_directories(directory);
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%07d.bin", i);
    const int fd =
        ::open((directory + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok = fd >= 0 && writeAll(fd, "x", 1);
    if (fd >= 0) ::close(fd);
  }
  ::sync();
  if (!ok) return emit("error makeones: cannot write in " + directory);
  emit("made " + std::to_string(count));
}

// Adds the files of makeOnes in calls of `perCall`: "added COUNT FIRST-START
// LAST-END SECONDS-IN-CALLS LARGEST-ARRAY-BYTES".
void addOnes(const std::string& directory, int count, int perCall) {
  addedIdsPath() = directory + ".ids";
  std::ofstream ids(addedIdsPath(), std::ios::trunc);
  int64_t added = 0, first = 0, last = 0, inCalls = 0, largestArray = 0;
  for (int start = 0; start < count; start += perCall) {
    const int n = std::min(perCall, count - start);
    std::vector<std::string> paths, names;
    paths.reserve(static_cast<size_t>(n));
    names.reserve(static_cast<size_t>(n));
    for (int i = start; i < start + n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "file-%07d.bin", i);
      names.emplace_back(name);
      paths.push_back(directory + "/" + name);
    }
    std::vector<const char*> p, m, e;
    for (int i = 0; i < n; ++i) {
      p.push_back(paths[static_cast<size_t>(i)].c_str());
      m.push_back(names[static_cast<size_t>(i)].c_str());
      e.push_back("");
    }
    std::lock_guard<std::mutex> library(libraryMutex());
    const int64_t before = nowNs();
    FileInfoArray array = trellis_addFiles(n, p.data(), n, m.data(), n, e.data());
    const int64_t after = nowNs();
    int64_t arrayBytes = static_cast<int64_t>(sizeof(FileInfo)) * array.count;
    for (int32_t i = 0; i < array.count; ++i) {
      ids << array.items[i].id << '\n';
      arrayBytes += static_cast<int64_t>(
          std::strlen(array.items[i].id) + std::strlen(array.items[i].path) +
          std::strlen(array.items[i].name) + std::strlen(array.items[i].extension) + 4);
    }
    added += array.count;
    releaseFileInfoArray(array.count, array.items);
    if (start == 0) first = before;
    last = after;
    inCalls += after - before;
    largestArray = std::max(largestArray, arrayBytes);
  }
  emit("added " + std::to_string(added) + " " + std::to_string(first) + " " + std::to_string(last) +
       " " + std::to_string(inCalls) + " " + std::to_string(largestArray));
}

// Gives every file of addOnes the label in one call: "labelled START END".
void labelAll(const std::string& label) {
  std::vector<std::string> texts;
  std::ifstream in(addedIdsPath());
  for (std::string id; std::getline(in, id);) texts.push_back(id);
  std::vector<const char*> ids;
  ids.reserve(texts.size());
  for (const std::string& id : texts) ids.push_back(id.c_str());
  std::lock_guard<std::mutex> library(libraryMutex());
  const int64_t start = nowNs();
  trellis_addLabel(static_cast<int32_t>(ids.size()), ids.data(), label.c_str());
  emit("labelled " + std::to_string(start) + " " + std::to_string(nowNs()));
}

// Waits until the database under `root` holds `count` rows that `sql`
// counts, polled on a read-only connection of its own: "counted COUNT TIME".
void countRows(const std::string& root, const std::string& sql, int64_t count, int seconds) {
  const std::string path = root + "/default/.trellis";
  const int64_t deadline = nowNs() + int64_t{seconds} * 1'000'000'000;
  int64_t rows = -1;
  while (nowNs() < deadline) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        rows = sqlite3_column_int64(statement, 0);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    if (rows >= count)
      return emit("counted " + std::to_string(rows) + " " + std::to_string(nowNs()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  emit("counted " + std::to_string(rows) + " -1");
}

// SQLite's own rate of inserting `count` rows of the files table's shape,
// with its indexes, in one transaction: "sqliterate ROWS-PER-SECOND".
void sqliteRate(const std::string& directory, int count) {
  fs::create_directories(directory);
  const std::string path = directory + "/raw.sqlite";
  fs::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const char* schema[] = {
      "CREATE TABLE files (id varchar(100) PRIMARY KEY, path varchar(300), name varchar(300), "
      "extension varchar(300), size int, state int, hash int, ftime int, mtime int, localmtime "
      "int, globaltime int, localtime int)",
      "CREATE INDEX files_path ON files(path)",
      "CREATE INDEX files_ftime ON files(ftime)",
      "CREATE INDEX files_state ON files(state)",
      "CREATE INDEX files_localtime ON files(localtime)",
      "CREATE INDEX files_globaltime ON files(globaltime)",
      "CREATE INDEX files_state_globaltime ON files(state, globaltime)"};
  for (const char* sql : schema) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  unsigned char raw[16];
  const int64_t start = nowNs();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO files(id, path, name, extension, size, state, hash, ftime, "
                     "mtime, localmtime, globaltime, localtime) VALUES(?, ?, ?, 'bin', 1, 3, 0, "
                     "?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  for (int i = 0; i < count; ++i) {
    randombytes_buf(raw, sizeof raw);
    const std::string id = hex(raw, sizeof raw);
    char name[32];
    std::snprintf(name, sizeof name, "file-%07d.bin", i);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, name, -1, SQLITE_TRANSIENT);
    for (int column = 4; column <= 8; ++column)
      sqlite3_bind_int64(insert, column, 1700000000000 + i);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double seconds = static_cast<double>(nowNs() - start) / 1e9;
  sqlite3_close(db);
  fs::remove(path);
  emit("sqliterate " + std::to_string(static_cast<int64_t>(count / seconds)));
}

// Bytes through this namespace's interfaces but lo, both ways: "netbytes N".
void netBytes() {
  std::ifstream in("/proc/net/dev");
  int64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    int64_t value = 0, received = 0, sent = 0;
    for (int i = 0; i < 9 && fields >> value; ++i) {
      if (i == 0) received = value;
      if (i == 8) sent = value;
    }
    total += received + sent;
  }
  emit("netbytes " + std::to_string(total));
}

// Signs out and reports how long trellis_signout took: "signedout NS".
void timedSignout() {
  std::lock_guard<std::mutex> library(libraryMutex());
  const int64_t start = nowNs();
  trellis_signout();
  emit("signedout " + std::to_string(nowNs() - start));
}

void expectArrivals(int64_t count) {
  Arrivals& a = arrivals();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.ids.clear();
  a.count = 0;
  a.target = count;
  emit("expecting");
}

int run(const std::string& name) {
  if (sodium_init() < 0) return 1;
  trellis_setNetServiceCallbacks(callbacks());
  pump().start();
  emit("ready " + std::to_string(::getpid()));
  std::vector<std::thread> helpers;
  for (std::string line; std::getline(std::cin, line);) {
    const std::vector<std::string> w = splitWords(line);
    if (w.empty()) continue;
    const std::string& c = w[0];
    const auto number = [&](size_t i) { return std::stoll(w.at(i)); };
    try {
      if (c == "quit") {
        break;
      } else if (c == "root") {
        useRoot(name, w.at(1), number(2));
      } else if (c == "signup" || c == "signin") {
        std::lock_guard<std::mutex> library(libraryMutex());
        (c == "signup" ? trellis_signup : trellis_signin)(w.at(1).c_str(), w.at(2).c_str(), 1);
      } else if (c == "idle") {
        waitIdle();
      } else if (c == "forcesync") {
        std::lock_guard<std::mutex> library(libraryMutex());
        trellis_forceSync();
        emit("forced");
      } else if (c == "rawrecv" || c == "echo") {
        const int listener = listenOn(w.at(1), static_cast<int>(number(2)));
        if (listener < 0) {
          emit("error " + c + ": cannot listen");
          continue;
        }
        helpers.emplace_back(c == "rawrecv" ? rawReceive : echoServe, listener);
        emit("listening");
      } else if (c == "rawsend") {
        rawSend(w.at(1), static_cast<int>(number(2)), number(3));
      } else if (c == "rtt") {
        roundTrips(w.at(1), static_cast<int>(number(2)), static_cast<int>(number(3)));
      } else if (c == "seal") {
        sealRate(number(1));
      } else if (c == "disk") {
        diskRate(w.at(1), number(2));
      } else if (c == "floor") {
        completionFloor(w.at(1), static_cast<int>(number(2)));
      } else if (c == "makefile") {
        makeFile(w.at(1), number(2));
      } else if (c == "makefiles") {
        makeFiles(w.at(1), static_cast<int>(number(2)), number(3));
      } else if (c == "add") {
        addOne(w.at(1));
      } else if (c == "addmany") {
        addMany(w.at(1), static_cast<int>(number(2)));
      } else if (c == "trace") {
        tracing = number(1) != 0;
        emit("tracing");
      } else if (c == "expect") {
        expectArrivals(number(1));
      } else if (c == "makeones") {
        makeOnes(w.at(1), static_cast<int>(number(2)));
      } else if (c == "addones") {
        addOnes(w.at(1), static_cast<int>(number(2)), static_cast<int>(number(3)));
      } else if (c == "labelall") {
        labelAll(w.at(1));
      } else if (c == "count") {
        // count ROOT COUNT SECONDS SQL...
        std::string sql;
        for (size_t i = 4; i < w.size(); ++i) sql += (i > 4 ? " " : "") + w[i];
        countRows(w.at(1), sql, number(2), static_cast<int>(number(3)));
      } else if (c == "merged") {
        emit("merged " + std::to_string(mergedRows().load()));
      } else if (c == "sqliterate") {
        sqliteRate(w.at(1), static_cast<int>(number(2)));
      } else if (c == "netbytes") {
        netBytes();
      } else if (c == "signout") {
        timedSignout();
      } else if (c == "hash") {
        hashOf(w.at(1));
      } else if (c == "digest") {
        arrivedDigest();
      } else {
        emit("error unknown command " + c);
      }
    } catch (const std::exception& e) {
      emit("error " + c + ": " + e.what());
    }
  }
  for (std::thread& helper : helpers) helper.join();
  {
    std::lock_guard<std::mutex> library(libraryMutex());
    trellis_signout();
  }
  pump().stop();
  emit("bye");
  return 0;
}

}  // namespace device
}  // namespace

// Every fsync and fdatasync of the process, the library's and SQLite's
// included, goes through these, so a traced device can log each one.
extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  const int64_t start = nowNs();
  const int rc = static_cast<int>(::syscall(SYS_fsync, fd));
  const int error = errno;
  device::traceSync("fsync", fd, start);
  errno = error;
  return rc;
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  const int64_t start = nowNs();
  const int rc = static_cast<int>(::syscall(SYS_fdatasync, fd));
  const int error = errno;
  device::traceSync("fdatasync", fd, start);
  errno = error;
  return rc;
}

namespace {

// ======================================================================
// The lab: namespaces made with iproute2, as tests/lab/lab.sh makes them,
// named so that lab.sh's sweep also removes them should this program be
// killed with SIGKILL.

// Runs a program (no shell) and waits for it; true when it exits 0.
bool runProgram(const std::vector<std::string>& argv, bool quiet = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The words a program prints (no shell).
std::vector<std::string> programOutput(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return splitWords(text);
}

class Lab {
 public:
  static constexpr const char* kSubnet = "10.77.0.";
  static constexpr const char* kPrefix = "trellis-lab-";

  Lab() {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%d-e2e%u", static_cast<int>(::getpid()),
                  randombytes_uniform(1'000'000'000));
    id_ = suffix;
  }

  std::string ns(const std::string& host) const { return kPrefix + id_ + "-" + host; }
  static std::string address(const std::string& host) {
    return host == "server" ? std::string(kSubnet) + "254" : kSubnet + host.substr(1);
  }

  // Builds the bridge namespace, hosts h1 and h2 and the server namespace.
  bool create() {
    Locked lock;
    sweepStale();
    const std::string bridge = ns("bridge");
    if (!addNamespace(bridge) || !ip({"-n", bridge, "link", "set", "lo", "up"}) ||
        !ip({"-n", bridge, "link", "add", "br0", "type", "bridge"}) ||
        !ip({"-n", bridge, "link", "set", "br0", "up"})) {
      return false;
    }
    int port = 0;
    for (const std::string host : {"h1", "h2", "server"}) {
      const std::string name = ns(host), veth = "port-" + std::to_string(++port);
      if (!addNamespace(name) || !writeNetnsFiles(name) ||
          !ip({"-n", name, "link", "set", "lo", "up"}) ||
          !ip({"-n", bridge, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns",
               name}) ||
          !ip({"-n", bridge, "link", "set", veth, "master", "br0"}) ||
          !ip({"-n", bridge, "link", "set", veth, "up"}) ||
          !ip({"-n", name, "link", "set", "eth0", "up"}) ||
          !ip({"-n", name, "addr", "add", address(host) + "/24", "dev", "eth0"})) {
        return false;
      }
      if (host != "server" && !ip({"-n", name, "route", "add", "224.0.0.0/4", "dev", "eth0"})) {
        return false;
      }
    }
    return true;
  }

  // Ends whatever runs inside, removes the namespaces and their /etc/netns
  // entries; false when one is still listed.
  bool remove() {
    Locked lock;
    for (const std::string& name : made_) removeNamespace(name);
    made_.clear();
    ::rmdir("/etc/netns");
    for (const std::string& listed : programOutput({"ip", "netns", "list"})) {
      if (listed.rfind(kPrefix + id_ + "-", 0) == 0) return false;
    }
    return true;
  }

 private:
  // The lock every lab on the machine takes around namespace changes.
  class Locked {
   public:
    Locked() : fd_(::open("/etc", O_RDONLY | O_CLOEXEC)) {
      if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~Locked() {
      if (fd_ >= 0) ::close(fd_);
    }

   private:
    int fd_;
  };

  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return runProgram(args);
  }

  bool addNamespace(const std::string& name) {
    if (!ip({"netns", "add", name})) return false;
    made_.push_back(name);
    return true;
  }

  static bool writeNetnsFiles(const std::string& name) {
    const std::string dir = "/etc/netns/" + name;
    std::error_code error;
    fs::create_directories(dir, error);
    std::ofstream hosts(dir + "/hosts");
    hosts << "127.0.0.1\tlocalhost\n::1\tlocalhost\n"
          << address("server") << "\t" << TRELLIS_E2E_AUTH_HOST << "\n";
    std::ofstream resolv(dir + "/resolv.conf");
    resolv << "nameserver 127.0.0.1\n";
    return static_cast<bool>(hosts) && static_cast<bool>(resolv);
  }

  static void removeNamespace(const std::string& name) {
    for (const std::string& pid : programOutput({"ip", "netns", "pids", name})) {
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
    runProgram({"ip", "netns", "del", name}, true);
    std::error_code error;
    fs::remove_all("/etc/netns/" + name, error);
  }

  // Labs of this program whose process is gone (killed with SIGKILL).
  static void sweepStale() {
    for (const std::string& name : programOutput({"ip", "netns", "list"})) {
      if (name.rfind(kPrefix, 0) != 0) continue;
      const std::string rest = name.substr(std::strlen(kPrefix));
      const size_t dash = rest.find('-');
      if (dash == std::string::npos || rest.compare(dash + 1, 3, "e2e") != 0) continue;
      const std::string pid = rest.substr(0, dash);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (fs::exists("/proc/" + pid)) continue;
      removeNamespace(name);
    }
  }

  std::string id_;
  std::vector<std::string> made_;
};

// ======================================================================
// The driver: starts the servers and the devices, runs the rounds, prints.

std::string gLogDirectory;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "e2e_bench: %s\n", message.c_str());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(gLogDirectory, error)) {
    if (entry.path().extension() != ".log") continue;
    std::fprintf(stderr, "----- last lines of %s\n", entry.path().filename().c_str());
    std::deque<std::string> tail;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      tail.push_back(line);
      if (tail.size() > 30) tail.pop_front();
    }
    for (const std::string& line : tail) std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::exit(1);
}

// A program in a lab namespace: its standard input a pipe of ours, its
// standard output a pipe of ours (devices) or its log (servers), its
// standard error its log.
class Child {
 public:
  Child(std::string name, const std::string& ns, const std::vector<std::string>& argv,
        bool pipedOutput)
      : name_(std::move(name)), log_(gLogDirectory + "/" + name_ + ".log") {
    int in[2], out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || (pipedOutput && ::pipe2(out, O_CLOEXEC) != 0)) {
      fail("no pipes for " + name_);
    }
    const int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(pipedOutput ? out[1] : logFd, 1);
      ::dup2(logFd, 2);
      std::vector<std::string> full = {"ip", "netns", "exec", ns};
      full.insert(full.end(), argv.begin(), argv.end());
      std::vector<char*> args;
      for (const std::string& a : full) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(logFd);
    in_ = in[1];
    if (pipedOutput) {
      ::close(out[1]);
      out_ = out[0];
    }
  }

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    if (!writeAll(in_, (line + "\n").data(), line.size() + 1)) fail(name_ + " no longer reads");
  }

  // The first line, new or kept from before, whose first word is `word`;
  // other lines are kept. An "error" line fails the run.
  std::vector<std::string> await(const std::string& word, double seconds) {
    const int64_t deadline = nowNs() + static_cast<int64_t>(seconds * 1e9);
    for (;;) {
      for (auto line = lines_.begin(); line != lines_.end(); ++line) {
        std::vector<std::string> words = splitWords(*line);
        if (!words.empty() && words[0] == "error") fail(name_ + ": " + *line);
        if (!words.empty() && words[0] == word) {
          lines_.erase(line);
          return words;
        }
      }
      const int64_t left = deadline - nowNs();
      if (left <= 0) fail(name_ + ": no '" + word + "' line in time");
      pollfd p{out_, POLLIN, 0};
      const int ready =
          ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, 1000)));
      if (ready < 0 && errno != EINTR) fail("poll failed");
      if (ready <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) fail(name_ + " ended before a '" + word + "' line");
      partial_.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
    }
  }

  // Waits for a line of the log holding `text` (the servers').
  void awaitLog(const std::string& text, double seconds) {
    const int64_t deadline = nowNs() + static_cast<int64_t>(seconds * 1e9);
    while (nowNs() < deadline) {
      if (readWhole(log_).value_or("").find(text) != std::string::npos) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) fail(name_ + " ended at its start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fail(name_ + ": no '" + text + "' in its log");
  }

  // Closes its input ("quit" first when asked) and waits for its end; then
  // TERM, then KILL.
  void stop(bool quit) {
    if (in_ < 0) return;
    if (quit) writeAll(in_, "quit\n", 5);
    ::close(in_);
    in_ = -1;
    for (int signal : {0, SIGTERM, SIGKILL}) {
      if (signal != 0) ::kill(pid_, signal);
      for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          if (out_ >= 0) ::close(out_);
          out_ = -1;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

 private:
  std::string name_, log_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::deque<std::string> lines_;
  std::string partial_;
};

double number(const std::vector<std::string>& words, size_t i) {
  if (i >= words.size()) fail("a line was cut short");
  return std::stod(words[i]);
}

void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

double peakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::string loadAverage() {
  std::string load = readWhole("/proc/loadavg").value_or("?");
  const std::vector<std::string> words = splitWords(load);
  return words.size() >= 3 ? words[0] + " " + words[1] + " " + words[2] : load;
}

double loadOneMinute() {
  const std::vector<std::string> words = splitWords(readWhole("/proc/loadavg").value_or(""));
  return words.empty() ? 0 : std::stod(words[0]);
}

// --- The devices' logs, as the driver reads them back

// One stamped line of a device's log.
struct LogEvent {
  int64_t ns = 0;
  char device = '?';
  char level = '?';
  std::string text;
};

class DeviceLog {
 public:
  DeviceLog(char device, std::string path) : device_(device), path_(std::move(path)) {}
  // From here on.
  void mark() {
    std::error_code error;
    offset_ = static_cast<int64_t>(fs::file_size(path_, error));
    if (error) offset_ = 0;
  }
  // The stamped lines written since the mark.
  std::vector<LogEvent> since() const {
    std::vector<LogEvent> events;
    std::ifstream in(path_, std::ios::binary);
    in.seekg(offset_);
    for (std::string line; std::getline(in, line);) {
      const size_t first = line.find(' ');
      if (first == std::string::npos || first + 2 >= line.size() || line[first + 2] != ' ')
        continue;
      LogEvent event;
      try {
        event.ns = std::stoll(line.substr(0, first));
      } catch (const std::exception&) {
        continue;
      }
      event.device = device_;
      event.level = line[first + 1];
      event.text = line.substr(first + 3);
      events.push_back(std::move(event));
    }
    return events;
  }

 private:
  char device_;
  std::string path_;
  int64_t offset_ = 0;
};

// A traced sync: "sync CALL FILE MICROSECONDS us tid TID".
struct SyncEvent {
  std::string file;
  int64_t us = 0;
  std::string tid;
};
std::optional<SyncEvent> syncOf(const LogEvent& event) {
  if (event.level != 'T' || event.text.rfind("sync ", 0) != 0) return std::nullopt;
  const std::vector<std::string> w = splitWords(event.text);
  if (w.size() < 7) return std::nullopt;
  return SyncEvent{w[2], std::stoll(w[3]), w[6]};
}

// What each thread of a process did: time on a CPU and waiting for one
// (schedstat, nanoseconds) and minor page faults.
struct ThreadTimes {
  int64_t onCpu = 0, waiting = 0, faults = 0;
};
std::map<std::string, ThreadTimes> threadTimes(pid_t pid) {
  std::map<std::string, ThreadTimes> times;
  std::error_code error;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : fs::directory_iterator(task, error)) {
    const std::string tid = entry.path().filename();
    ThreadTimes t;
    const std::vector<std::string> sched =
        splitWords(readWhole(entry.path().string() + "/schedstat").value_or(""));
    if (sched.size() >= 2) {
      t.onCpu = std::stoll(sched[0]);
      t.waiting = std::stoll(sched[1]);
    }
    const std::string stat = readWhole(entry.path().string() + "/stat").value_or("");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      const std::vector<std::string> rest = splitWords(stat.substr(close + 2));
      if (rest.size() > 7) t.faults = std::stoll(rest[7]);  // minflt, field 10
    }
    times[tid] = t;
  }
  return times;
}

struct Settings {
  int rounds = 3;
  int latencyRounds = 20;
  int64_t bigFile = kGiB;
  int smallFiles = 10000;
  bool p1 = true, p2 = true, p3 = true, p7 = false;
  bool quick = false;
  std::string logs;  // where the logs go and stay; "" for the scratch directory
  // Run around B's part of each P1 and P2 round (sh -c), {pid} and {round}
  // replaced; it is sent SIGINT when the files have arrived.
  std::string profile;
};

// A command run beside a round (--profile), stopped with SIGINT.
class Profiler {
 public:
  Profiler(std::string command, pid_t pid, int round) {
    if (command.empty()) return;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{pid}", std::to_string(pid)},
          {"{round}", std::to_string(round)}}) {
      for (size_t at; (at = command.find(key)) != std::string::npos;) {
        command.replace(at, key.size(), value);
      }
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Time to attach before the round starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~Profiler() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
  }
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

 private:
  pid_t pid_ = -1;
};

// A figure's middle, least and most over the rounds.
struct Spread {
  double median = 0, min = 0, max = 0;
};
Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

const char* verdict(bool ok) { return ok ? "ok" : "BELOW GOAL"; }

// The goals.
constexpr double kP1MedianGoal = 0.85;  // of the limit, in the median round
constexpr double kP1RoundGoal = 0.75;   // of the limit, in every quiet round
constexpr double kQuietLoad = 4;        // a round is quiet below this load at its start
constexpr double kP1PeakGoalMiB = 16;
constexpr double kP2Goal = 1500;      // files per second
constexpr double kP2FloorGoal = 1.5;  // times B's per-file completion floor
constexpr double kP2PeakGoalMiB = 36;
constexpr double kP3Goal = 5;  // milliseconds

class Driver {
 public:
  Driver(const Settings& settings, std::string scratch)
      : settings_(settings), scratch_(std::move(scratch)) {}

  int run(const Lab& lab, const std::string& self) {
    std::printf("e2e_bench: devices A %s and B %s, servers %s, each in a namespace of the lab\n",
                Lab::address("h1").c_str(), Lab::address("h2").c_str(),
                Lab::address("server").c_str());
    std::printf("load average at the start: %s\n\n", loadAverage().c_str());
    std::fflush(stdout);
    const std::string server = Lab::address("server");
    relay_ = std::make_unique<Child>(
        "relay", lab.ns("server"),
        std::vector<std::string>{TRELLIS_E2E_RELAY_SERVER, "--listen", server + ":30003"}, false);
    relay_->awaitLog(": listening on ", 20);
    auth_ = std::make_unique<Child>(
        "auth", lab.ns("server"),
        std::vector<std::string>{TRELLIS_E2E_AUTH_SERVER, "--listen", server + ":30002", "--relay",
                                 server + ":30003"},
        false);
    auth_->awaitLog(": listening on ", 20);
    a_ = std::make_unique<Child>("a", lab.ns("h1"), std::vector<std::string>{self, "--device", "a"},
                                 true);
    b_ = std::make_unique<Child>("b", lab.ns("h2"), std::vector<std::string>{self, "--device", "b"},
                                 true);
    a_->await("ready", 20);
    b_->await("ready", 20);
    freshRoots();
    a_->send(std::string("signup ") + kEmail + " " + kPassword);
    if (a_->await("signup", 30).at(1) != "signup_success") fail("A's sign-up failed");
    b_->send(std::string("signin ") + kEmail + " " + kPassword);
    if (b_->await("signin", 30).at(1) != "signin_success") fail("B's sign-in failed");
    // A relayed link may come first; the LAN link replaces it.
    for (Child* device : {a_.get(), b_.get()}) {
      while (device->await("connected", 60).at(2) != "local") {
      }
    }
    std::printf("A and B linked over the LAN\n\n");

    bool allOk = true;
    if (settings_.p1) allOk &= partOne();
    if (settings_.p2) allOk &= partTwo();
    if (settings_.p3) allOk &= partThree();
    if (settings_.p7) allOk &= partSeven();

    for (Child* device : {a_.get(), b_.get()}) {
      device->send("quit");
      device->await("bye", 30);
      device->stop(false);
    }
    relay_->stop(true);
    auth_->stop(true);
    std::printf("\nload average at the end: %s\n", loadAverage().c_str());
    std::printf("all goals met: %s\n", allOk ? "yes" : "no");
    return 0;
  }

 private:
  // Both devices on new roots under a new round directory; the last
  // round's goes.
  void freshRoots(int64_t autoDownloadLimitB = kAutoDownloadLimitB) {
    const std::string previous = round_;
    round_ = scratch_ + "/round-" + std::to_string(++roundNumber_);
    fs::create_directories(round_ + "/stage");
    a_->send("root " + round_ + "/a " + std::to_string(kAutoDownloadLimitB));
    b_->send("root " + round_ + "/b " + std::to_string(autoDownloadLimitB));
    a_->await("root", 30);
    b_->await("root", 30);
    // A round of many small files stays until the end of the run (see
    // completionFloor); the others go now.
    if (!previous.empty() && !previousHasManyFiles_) fs::remove_all(previous);
    previousHasManyFiles_ = false;
    // A forced sync with nothing to fetch: both sync engines work on their
    // new stores once, as devices that have been syncing have.
    for (Child* device : {a_.get(), b_.get()}) device->send("forcesync");
    for (Child* device : {a_.get(), b_.get()}) device->await("forced", 30);
    waitIdle();
  }

  void waitIdle() {
    a_->send("idle");
    b_->send("idle");
    a_->await("idle", 120);
    b_->await("idle", 120);
  }

  // Raw TCP from A to B: 1 GiB from memory in 1 MiB writes, MB/s.
  double rawTcp() {
    b_->send("rawrecv " + Lab::address("h2") + " " + std::to_string(kRawPort));
    b_->await("listening", 10);
    a_->send("rawsend " + Lab::address("h2") + " " + std::to_string(kRawPort) + " " +
             std::to_string(kGiB));
    const double start = number(a_->await("rawsent", 120), 1);
    const std::vector<std::string> received = b_->await("rawrecv", 120);
    if (number(received, 1) != static_cast<double>(kGiB)) fail("raw TCP lost bytes");
    return number(received, 1) / ((number(received, 2) - start) / 1e9) / 1e6;
  }

  void setTracing(bool on) {
    for (Child* device : {a_.get(), b_.get()})
      device->send(std::string("trace ") + (on ? "1" : "0"));
    for (Child* device : {a_.get(), b_.get()}) device->await("tracing", 10);
  }

  bool partOne() {
    const double mb = static_cast<double>(settings_.bigFile) / 1e6;
    std::printf("P1: one file of %lld MiB from A to B (MB/s, 10^6 bytes per second)\n",
                static_cast<long long>(settings_.bigFile / kMiB));
    std::printf("%-5s %5s %9s %9s %9s %9s | %9s %8s %8s | %9s %9s  %s\n", "round", "load",
                "raw TCP", "seal", "disk", "limit", "library", "of limit", "/raw TCP", "A peak",
                "B peak", "B's copy");
    std::vector<double> ratios, rates, rawRatios, peaks;
    bool everyQuietRound = true;
    for (int round = 1; round <= settings_.rounds; ++round) {
      freshRoots();
      const double raw = rawTcp();
      a_->send("seal " + std::to_string(kGiB));
      const double seal = number(a_->await("seal", 120), 1);
      b_->send("disk " + round_ + "/b " + std::to_string(kGiB));
      const double disk = number(b_->await("disk", 300), 1);
      const double limit = std::min({raw, seal, disk});
      const std::string path = round_ + "/stage/big.bin";
      a_->send("makefile " + path + " " + std::to_string(settings_.bigFile));
      const std::string sha = a_->await("made", 300).at(1);
      waitIdle();
      resetPeak(a_->pid());
      resetPeak(b_->pid());
      b_->send("expect 1");
      b_->await("expecting", 10);
      std::optional<Profiler> profiler;
      if (!settings_.profile.empty()) profiler.emplace(settings_.profile, b_->pid(), round);
      const double load = loadOneMinute();
      const auto threadsBefore = threadTimes(b_->pid());
      a_->send("add " + path);
      const std::vector<std::string> added = a_->await("added", 300);
      if (added.at(1) == "none") fail("A could not add the file");
      const std::vector<std::string> arrived = b_->await("arrived", 900);
      const auto threadsAfter = threadTimes(b_->pid());
      profiler.reset();
      const double seconds = (number(arrived, 2) - number(added, 2)) / 1e9;
      const double peakA = peakMiB(a_->pid()), peakB = peakMiB(b_->pid());
      b_->send("hash " + added.at(1));
      const bool same = b_->await("hash", 300).at(1) == sha;
      const double rate = mb / seconds;
      ratios.push_back(rate / limit);
      rates.push_back(rate);
      rawRatios.push_back(rate / raw);
      peaks.push_back(std::max(peakA, peakB));
      if (load < kQuietLoad && rate / limit < kP1RoundGoal) everyQuietRound = false;
      std::printf(
          "%-5d %5.2f %9.1f %9.1f %9.1f %9.1f | %9.1f %7.1f%% %8.2f | %5.1f MiB %5.1f MiB  %s\n",
          round, load, raw, seal, disk, limit, rate, 100 * rate / limit, rate / raw, peakA, peakB,
          same ? "same SHA-256" : "DIFFERS");
      printBusiestThreads(threadsBefore, threadsAfter, seconds);
      std::fflush(stdout);
      if (!same) fail("B's copy differs from A's file");
    }
    const Spread ratio = spread(ratios), rate = spread(rates), raw = spread(rawRatios);
    const double peak = *std::max_element(peaks.begin(), peaks.end());
    const bool medianOk = ratio.median >= kP1MedianGoal;
    const bool ok = medianOk && everyQuietRound && peak <= kP1PeakGoalMiB;
    std::printf(
        "P1 median round: %.1f MB/s, %.1f%% of its limit (goal: %.0f%% or more) %s; "
        "of limit min %.1f%%, max %.1f%%; MB/s min %.1f, max %.1f\n",
        rate.median, 100 * ratio.median, 100 * kP1MedianGoal, verdict(medianOk), 100 * ratio.min,
        100 * ratio.max, rate.min, rate.max);
    std::printf(
        "   every round that started at a load below %.0f: %.0f%% of its limit or more %s\n",
        kQuietLoad, 100 * kP1RoundGoal, verdict(everyQuietRound));
    std::printf("   ratio to raw TCP: median %.2f, min %.2f, max %.2f\n", raw.median, raw.min,
                raw.max);
    std::printf("   peak RSS of A and B: at most %.1f MiB (goal: %.0f MiB or less each) %s\n\n",
                peak, kP1PeakGoalMiB, verdict(peak <= kP1PeakGoalMiB));
    std::fflush(stdout);
    return ok;
  }

  // B's three busiest threads during a transfer of `seconds`: time on a CPU,
  // time waiting for one, minor page faults.
  static void printBusiestThreads(const std::map<std::string, ThreadTimes>& before,
                                  const std::map<std::string, ThreadTimes>& after, double seconds,
                                  const char* device = "B") {
    std::vector<std::pair<std::string, ThreadTimes>> used;
    for (const auto& [tid, end] : after) {
      const auto start = before.find(tid);
      const ThreadTimes zero;
      const ThreadTimes& from = start == before.end() ? zero : start->second;
      used.push_back(
          {tid, {end.onCpu - from.onCpu, end.waiting - from.waiting, end.faults - from.faults}});
    }
    std::sort(used.begin(), used.end(),
              [](const auto& x, const auto& y) { return x.second.onCpu > y.second.onCpu; });
    std::printf(
        "      %s's busiest threads over %.0f ms (on a CPU / waiting for one / minor faults):",
        device, seconds * 1e3);
    for (size_t i = 0; i < used.size() && i < 3; ++i) {
      std::printf(" %s %.0f/%.0f ms/%lld", used[i].first.c_str(), used[i].second.onCpu / 1e6,
                  used[i].second.waiting / 1e6, static_cast<long long>(used[i].second.faults));
    }
    std::printf("\n");
  }

  bool partTwo() {
    const int count = settings_.smallFiles;
    const double mb = static_cast<double>(count) * kSmallFile / 1e6;
    std::printf("P2: %d files of 4 KiB with distinct names from A to B\n", count);
    std::printf("%-5s %5s %9s %9s | %9s %9s %8s %8s | %9s %9s  %s\n", "round", "load", "raw MB/s",
                "floor f/s", "files/s", "MB/s", "of floor", "/raw TCP", "A peak", "B peak",
                "B's copies");
    std::vector<double> rates, floorRatios, rawRatios, boundRatios, peaks;
    DeviceLog logA('A', gLogDirectory + "/a.log"), logB('B', gLogDirectory + "/b.log");
    setTracing(true);
    for (int round = 1; round <= settings_.rounds; ++round) {
      freshRoots();
      previousHasManyFiles_ = true;
      const double raw = rawTcp();
      b_->send("floor " + round_ + "/b " + std::to_string(count));
      const double floor = number(b_->await("floor", 900), 1);
      const std::string stage = round_ + "/stage/small";
      a_->send("makefiles " + stage + " " + std::to_string(count) + " " +
               std::to_string(kSmallFile));
      const std::string digest = a_->await("made", 300).at(1);
      waitIdle();
      resetPeak(a_->pid());
      resetPeak(b_->pid());
      b_->send("expect " + std::to_string(count));
      b_->await("expecting", 10);
      const double load = loadOneMinute();
      logA.mark();
      logB.mark();
      std::optional<Profiler> profiler;
      if (!settings_.profile.empty()) profiler.emplace(settings_.profile, b_->pid(), 100 + round);
      const auto threadsA = threadTimes(a_->pid()), threadsB = threadTimes(b_->pid());
      a_->send("addmany " + stage + " " + std::to_string(count));
      const std::vector<std::string> added = a_->await("added", 600);
      if (added.at(1) != std::to_string(count)) fail("A added " + added.at(1) + " files");
      const std::vector<std::string> arrived = b_->await("arrived", 1800);
      const auto threadsAfterA = threadTimes(a_->pid()), threadsAfterB = threadTimes(b_->pid());
      profiler.reset();
      const double seconds = (number(arrived, 2) - number(added, 2)) / 1e9;
      const double peakA = peakMiB(a_->pid()), peakB = peakMiB(b_->pid());
      b_->send("digest");
      const std::vector<std::string> held = b_->await("digest", 300);
      const bool same = held.at(1) == digest && held.at(2) == std::to_string(count);
      const double filesPerSecond = count / seconds, rate = mb / seconds;
      rates.push_back(filesPerSecond);
      floorRatios.push_back(filesPerSecond / floor);
      rawRatios.push_back(rate / raw);
      peaks.push_back(std::max(peakA, peakB));
      std::printf("%-5d %5.2f %9.1f %9.0f | %9.0f %9.2f %7.1f%% %8.4f | %5.1f MiB %5.1f MiB  %s\n",
                  round, load, raw, floor, filesPerSecond, rate, 100 * filesPerSecond / floor,
                  rate / raw, peakA, peakB, same ? "all, same bytes" : "DIFFER");
      boundRatios.push_back(printWhereTheTimeGoes(logA.since(), logB.since(), count, filesPerSecond,
                                                  number(added, 2), number(arrived, 2)));
      printBusiestThreads(threadsA, threadsAfterA, seconds, "A");
      printBusiestThreads(threadsB, threadsAfterB, seconds, "B");
      std::fflush(stdout);
      if (!same) fail("B's copies differ from A's files");
    }
    setTracing(false);
    const Spread rate = spread(rates), floor = spread(floorRatios), raw = spread(rawRatios);
    const Spread bound = spread(boundRatios);
    const double peak = *std::max_element(peaks.begin(), peaks.end());
    const bool rateOk = rate.median >= kP2Goal, floorOk = floor.median >= kP2FloorGoal;
    const bool ok = rateOk && floorOk && peak <= kP2PeakGoalMiB;
    std::printf(
        "P2 median round: %.0f files/s (goal: %.0f or more) %s; min %.0f, max %.0f files/s\n",
        rate.median, kP2Goal, verdict(rateOk), rate.min, rate.max);
    std::printf(
        "   of B's per-file completion floor: median %.1f%% (goal: %.0f%% or more) %s, min %.1f%%, "
        "max %.1f%%\n",
        100 * floor.median, 100 * kP2FloorGoal, verdict(floorOk), 100 * floor.min, 100 * floor.max);
    std::printf(
        "   of the bound B's network thread sets by syncing each received copy: median %.1f%%, "
        "min %.1f%%, max %.1f%%\n",
        100 * bound.median, 100 * bound.min, 100 * bound.max);
    std::printf("   ratio to raw TCP: median %.4f, min %.4f, max %.4f\n", raw.median, raw.min,
                raw.max);
    std::printf("   peak RSS of A and B: at most %.1f MiB (goal: %.0f MiB or less each) %s\n\n",
                peak, kP2PeakGoalMiB, verdict(peak <= kP2PeakGoalMiB));
    std::fflush(stdout);
    return ok;
  }

  // P7: A adds N one-byte files, B (automatic downloads off) lists them all;
  // then A labels all N in one call and B gets the label on every one.
  bool partSeven() {
    struct Size {
      int files;
      int perCall;
    };
    const std::vector<Size> sizes =
        settings_.quick
            ? std::vector<Size>{{20'000, 2'000}, {40'000, 40'000}}
            : std::vector<Size>{{100'000, 10'000}, {1'000'000, 10'000}, {400'000, 400'000}};
    std::printf(
        "P7: N one-byte files added on A, listed on B (automatic downloads off), then one "
        "label on all N\n");
    std::printf("%9s %8s | %8s %9s | %8s %8s %8s | %9s %9s | %9s %9s | %8s %8s\n", "N", "per call",
                "A add s", "A files/s", "B lag s", "goal s", "N/total", "rows recv", "label recv",
                "label lag", "wire MiB", "A peak", "B peak");
    bool allOk = true;
    double signoutSeconds = -1;
    for (size_t index = 0; index < sizes.size(); ++index) {
      const Size size = sizes[index];
      freshRoots(0);
      const std::string stage = round_ + "/stage/ones";
      const std::string rootB = round_ + "/b";
      a_->send("makeones " + stage + " " + std::to_string(size.files));
      a_->await("made", 1800);
      b_->send("sqliterate " + round_ + "/raw " + std::to_string(size.files));
      const double rawRate = number(b_->await("sqliterate", 1800), 1);
      waitIdle();
      b_->send("netbytes");
      const double wireBefore = number(b_->await("netbytes", 10), 1);
      resetPeak(a_->pid());
      resetPeak(b_->pid());
      a_->send("addones " + stage + " " + std::to_string(size.files) + " " +
               std::to_string(size.perCall));
      const std::vector<std::string> added = a_->await("added", 7200);
      const double first = number(added, 2), last = number(added, 3);
      const double inCalls = number(added, 4) / 1e9, arrayBytes = number(added, 5);
      b_->send("count " + rootB + " " + std::to_string(size.files) +
               " 3600 SELECT COUNT(*) FROM files WHERE state IN (2, 3)");
      const std::vector<std::string> listed = b_->await("counted", 3700);
      const bool allListed = number(listed, 1) >= size.files && number(listed, 2) > 0;
      const double lag = allListed ? (number(listed, 2) - last) / 1e9 : -1;
      const double sinceFirst = allListed ? (number(listed, 2) - first) / 1e9 : -1;
      b_->send("merged");
      const double rowsReceived = number(b_->await("merged", 10), 1);
      const double peakA = peakMiB(a_->pid()), peakB = peakMiB(b_->pid());

      resetPeak(a_->pid());
      resetPeak(b_->pid());
      a_->send("labelall Tag/p7");
      const std::vector<std::string> labelled = a_->await("labelled", 3600);
      b_->send("count " + rootB + " " + std::to_string(size.files) +
               " 3600 SELECT COUNT(*) FROM filelabels WHERE label = 'Tag/p7'");
      const std::vector<std::string> carried = b_->await("counted", 3700);
      const bool allLabelled = number(carried, 1) >= size.files && number(carried, 2) > 0;
      const double labelLag = allLabelled ? (number(carried, 2) - number(labelled, 2)) / 1e9 : -1;
      b_->send("merged");
      const double labelRows = number(b_->await("merged", 10), 1) - rowsReceived;
      b_->send("netbytes");
      const double wire = (number(b_->await("netbytes", 10), 1) - wireBefore) / kMiB;
      const double labelPeakA = peakMiB(a_->pid()), labelPeakB = peakMiB(b_->pid());

      const double lagGoal = size.files / (0.5 * rawRate);
      const bool calls = size.perCall < size.files;
      const bool ok = allListed && allLabelled && rowsReceived <= 1.1 * size.files &&
                      labelRows <= 1.1 * size.files && lag <= lagGoal &&
                      (!calls || (peakA <= 128 && peakB <= 128));
      allOk &= ok;
      std::printf(
          "%9d %8d | %8.2f %9.0f | %8.2f %8.2f %8.0f | %9.0f %9.0f | %9.2f %9.1f | "
          "%6.1f MiB %6.1f MiB  %s\n",
          size.files, size.perCall, inCalls, size.files / inCalls, lag, lagGoal,
          sinceFirst > 0 ? size.files / sinceFirst : 0, rowsReceived, labelRows, labelLag, wire,
          peakA, peakB, verdict(ok));
      std::printf(
          "          goals: completes (%s); rows received <= %.0f and label rows <= "
          "%.0f; B's lag <= N / (0.5 x SQLite's %.0f rows/s)",
          allListed && allLabelled ? "yes" : "NO", 1.1 * size.files, 1.1 * size.files, rawRate);
      if (calls) {
        std::printf("; peak RSS <= 128 MiB each while adding\n");
      } else {
        std::printf("; A's peak %.1f MiB beside the %.1f MiB of the array it returns\n", peakA,
                    arrayBytes / kMiB);
      }
      std::printf(
          "          labelling all %d in one call: peak RSS A %.1f MiB, B %.1f MiB (the "
          "call's %d ids are held by the host and the library)\n",
          size.files, labelPeakA, labelPeakB, size.files);
      std::fflush(stdout);

      if (index + 1 == sizes.size() && allListed) {
        // Pages queued for B while A signs out: a second label on all N,
        // and the sign-out once B has begun to receive it.
        a_->send("labelall Tag/p7-again");
        a_->await("labelled", 3600);
        b_->send("count " + rootB +
                 " 1 600 SELECT COUNT(*) FROM filelabels WHERE label = 'Tag/p7-again'");
        b_->await("counted", 700);
        a_->send("signout");
        signoutSeconds = number(a_->await("signedout", 60), 1) / 1e9;
      }
    }
    const bool signoutOk = signoutSeconds >= 0 && signoutSeconds <= 5;
    std::printf("P7 trellis_signout on A while pages are queued: %.3f s (goal: 5 s or less) %s\n\n",
                signoutSeconds, verdict(signoutOk));
    std::fflush(stdout);
    return allOk && signoutOk;
  }

  // What the traced syncs of a P2 round say; returns the library's rate as a
  // share of the bound the network thread's per-file sync sets.
  static double printWhereTheTimeGoes(const std::vector<LogEvent>& a,
                                      const std::vector<LogEvent>& b, int count,
                                      double filesPerSecond, double start, double end) {
    int64_t copySyncs = 0, copyUs = 0, journalSyncs = 0, otherSyncsB = 0, otherUsB = 0;
    int64_t syncsA = 0, syncUsA = 0, queuedB = 0;
    std::map<std::string, int64_t> busyUsByThread;
    int64_t firstCopy = 0, lastCopy = 0;
    for (const LogEvent& event : b) {
      if (event.ns < start || event.ns > end) continue;
      if (event.level == 'T' && event.text == "record queued") ++queuedB;
      const std::optional<SyncEvent> sync = syncOf(event);
      if (!sync) continue;
      if (sync->file.rfind("incoming/", 0) == 0) {
        if (copySyncs == 0) firstCopy = event.ns;
        lastCopy = event.ns;
        ++copySyncs;
        copyUs += sync->us;
      } else {
        if (sync->file.size() >= 16 &&
            sync->file.compare(sync->file.size() - 16, 16, ".trellis-changes") == 0) {
          ++journalSyncs;
        }
        ++otherSyncsB;
        otherUsB += sync->us;
      }
      busyUsByThread[sync->tid] += sync->us;
    }
    for (const LogEvent& event : a) {
      if (event.ns < start || event.ns > end) continue;
      if (const std::optional<SyncEvent> sync = syncOf(event)) {
        ++syncsA;
        syncUsA += sync->us;
      }
    }
    const double copyAverageMs = copySyncs > 0 ? copyUs / 1e3 / copySyncs : 0;
    const double bound = copyAverageMs > 0 ? 1e3 / copyAverageMs : 0;
    const double groups = journalSyncs / 2.0;
    std::printf(
        "      B: %lld received copies synced, %.3f ms each (at most %.0f files/s on its network "
        "thread: the library at %.0f%%); %.0f groups of %.1f files on average, %.2f other syncs "
        "per file taking %.3f ms; %lld records queued\n",
        static_cast<long long>(copySyncs), copyAverageMs, bound,
        bound > 0 ? 100 * filesPerSecond / bound : 0, groups, groups > 0 ? count / groups : 0,
        static_cast<double>(otherSyncsB) / count,
        otherSyncsB > 0 ? otherUsB / 1e3 / otherSyncsB : 0, static_cast<long long>(queuedB));
    std::printf(
        "      the first copy synced %.0f ms after the start, the last %.0f ms before the end: "
        "%.0f files/s in between\n",
        (firstCopy - start) / 1e6, (end - lastCopy) / 1e6,
        lastCopy > firstCopy ? (copySyncs - 1) / ((lastCopy - firstCopy) / 1e9) : 0);
    std::printf("      A: %.2f syncs per file taking %.3f ms; time in syncs per thread of B:",
                static_cast<double>(syncsA) / count, syncsA > 0 ? syncUsA / 1e3 / syncsA : 0);
    for (const auto& [tid, us] : busyUsByThread) {
      std::printf(" %s %.0f%%", tid.c_str(), 100 * us / 1e3 / ((end - start) / 1e6));
    }
    std::printf("\n");
    return bound > 0 ? filesPerSecond / bound : 0;
  }

  bool partThree() {
    std::printf("P3: one 4 KiB file added while both devices are idle (milliseconds)\n");
    std::printf("%-5s %5s %12s %12s %8s | %6s %9s\n", "round", "load", "4 KiB RTT", "library",
                "ratio", "syncs", "sync ms");
    std::vector<double> latencies, ratios;
    std::vector<std::vector<LogEvent>> timelines;
    DeviceLog logA('A', gLogDirectory + "/a.log"), logB('B', gLogDirectory + "/b.log");
    setTracing(true);
    for (int round = 1; round <= settings_.latencyRounds; ++round) {
      freshRoots();
      b_->send("echo " + Lab::address("h2") + " " + std::to_string(kEchoPort));
      b_->await("listening", 10);
      a_->send("rtt " + Lab::address("h2") + " " + std::to_string(kEchoPort) + " " +
               std::to_string(kRoundTrips));
      const double rtt = number(a_->await("rtt", 60), 1) / 1e6;
      const std::string path = round_ + "/stage/small.bin";
      a_->send("makefile " + path + " " + std::to_string(kSmallFile));
      a_->await("made", 30);
      waitIdle();
      b_->send("expect 1");
      b_->await("expecting", 10);
      const double load = loadOneMinute();
      logA.mark();
      logB.mark();
      a_->send("add " + path);
      const std::vector<std::string> added = a_->await("added", 30);
      const std::vector<std::string> arrived = b_->await("arrived", 60);
      const double start = number(added, 2), end = number(arrived, 2);
      const double ms = (end - start) / 1e6;
      std::vector<LogEvent> timeline;
      for (const DeviceLog* log : {&logA, &logB}) {
        for (LogEvent& event : log->since()) {
          if (event.ns >= start && event.ns <= end) timeline.push_back(std::move(event));
        }
      }
      std::stable_sort(timeline.begin(), timeline.end(),
                       [](const LogEvent& x, const LogEvent& y) { return x.ns < y.ns; });
      timeline.insert(timeline.begin(),
                      LogEvent{static_cast<int64_t>(start), 'A', 'T', "trellis_addFile called"});
      timeline.push_back(
          LogEvent{static_cast<int64_t>(end), 'B', 'T', "trellis_continueSync returned the id"});
      int syncs = 0;
      double syncMs = 0;
      for (const LogEvent& event : timeline) {
        if (const std::optional<SyncEvent> sync = syncOf(event)) {
          ++syncs;
          syncMs += sync->us / 1e3;
        }
      }
      latencies.push_back(ms);
      ratios.push_back(ms / rtt);
      timelines.push_back(std::move(timeline));
      std::printf("%-5d %5.2f %12.3f %12.3f %8.0f | %6d %9.3f\n", round, load, rtt, ms, ms / rtt,
                  syncs, syncMs);
      std::fflush(stdout);
    }
    setTracing(false);
    const Spread latency = spread(latencies), ratio = spread(ratios);
    const bool ok = latency.median <= kP3Goal;
    std::printf(
        "P3 median round: %.2f ms (goal: %.0f ms or less) %s; min %.2f, max %.2f ms; "
        "%.0f times the 4 KiB round trip (min %.0f, max %.0f)\n",
        latency.median, kP3Goal, verdict(ok), latency.min, latency.max, ratio.median, ratio.min,
        ratio.max);
    // The median round, step by step.
    size_t median = 0;
    for (size_t i = 0; i < latencies.size(); ++i) {
      if (latencies[i] == latency.median) median = i;
    }
    printTimeline(timelines[median], static_cast<int>(median) + 1);
    std::fflush(stdout);
    return ok;
  }

  // Every step of a round, in time order, with the time since the previous
  // step and what that time was: a sync (a sync's line is written when it
  // ends, so the time before it up to its duration), a message or a file
  // reaching the other device (a record queued there, or its network thread
  // receiving), or work on one device.
  static void printTimeline(const std::vector<LogEvent>& timeline, int round) {
    std::printf("   timeline of the median round (%d), ms since A's trellis_addFile:\n", round);
    std::printf("   %9s %8s  %-8s %s\n", "at", "after", "spent in", "device: step");
    const int64_t start = timeline.front().ns;
    int64_t previous = start;
    char previousDevice = timeline.front().device;
    double syncMs = 0, messageMs = 0, workMs = 0;
    int syncs = 0, messages = 0;
    for (const LogEvent& event : timeline) {
      const double gap = (event.ns - previous) / 1e6;
      std::string text = event.text;
      const char* spent = "work";
      if (const std::optional<SyncEvent> sync = syncOf(event)) {
        const double synced = std::min(gap, sync->us / 1e3);
        syncMs += synced;
        workMs += gap - synced;
        ++syncs;
        spent = "sync";
        text = "sync of " + sync->file + " (" + std::to_string(sync->us) + " us)";
      } else if (event.device != previousDevice &&
                 (event.text == "record queued" || event.text.rfind("Receiving file", 0) == 0)) {
        messageMs += gap;
        ++messages;
        spent = "message";
      } else {
        workMs += gap;
      }
      std::printf("   %9.3f %8.3f  %-8s %c: %s\n", (event.ns - start) / 1e6, gap, spent,
                  event.device, text.c_str());
      previous = event.ns;
      previousDevice = event.device;
    }
    const double total = (timeline.back().ns - start) / 1e6;
    std::printf(
        "   %.3f ms in all: %.3f ms in %d syncs, %.3f ms in %d messages between the devices "
        "(network and wake-ups), %.3f ms of work on the devices\n",
        total, syncMs, syncs, messageMs, messages, workMs);
  }

  Settings settings_;
  std::string scratch_;
  std::string round_;
  int roundNumber_ = 0;
  bool previousHasManyFiles_ = false;  // the current round makes many files
  std::unique_ptr<Child> relay_, auth_, a_, b_;
};

int usage() {
  std::fprintf(stderr,
               "usage: e2e_bench [--quick] [--rounds N] [--parts P1,P2,P3,P7] [--logs DIR] "
               "[--profile CMD]\n");
  return 2;
}

// Builds the lab, runs the driver in a child process and removes the lab
// when the child ends or a stop signal (INT, TERM, HUP) arrives.
int supervise(const Settings& settings) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stops, signal);
  sigprocmask(SIG_BLOCK, &stops, nullptr);

  std::string scratch = (fs::temp_directory_path() / "trellis-e2e-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::fprintf(stderr, "e2e_bench: cannot make a scratch directory\n");
    return 1;
  }
  gLogDirectory = settings.logs.empty() ? scratch : settings.logs;
  fs::create_directories(gLogDirectory);
  Lab lab;
  const auto cleanUp = [&] {
    const bool removed = lab.remove();
    std::error_code error;
    fs::remove_all(scratch, error);
    if (!removed) std::fprintf(stderr, "e2e_bench: a namespace of the lab was left behind\n");
    return removed;
  };
  if (!lab.create()) {
    std::fprintf(stderr, "e2e_bench: could not build the lab (iproute2 said why above)\n");
    cleanUp();
    return 1;
  }
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return cleanUp(), 1;
  self[length] = '\0';

  std::fflush(stdout);
  const pid_t driver = ::fork();
  if (driver == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    std::exit(Driver(settings, scratch).run(lab, self));
  }
  int code = 1;
  for (;;) {
    siginfo_t info{};
    const int signal = sigwaitinfo(&stops, &info);
    if (signal == SIGCHLD) {
      int status = 0;
      if (::waitpid(driver, &status, WNOHANG) != driver) continue;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      break;
    }
    if (signal < 0) continue;
    std::fprintf(stderr, "e2e_bench: interrupted; removing the lab\n");
    ::kill(driver, SIGTERM);
    for (int i = 0; i < 60 && ::waitpid(driver, nullptr, WNOHANG) != driver; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(driver, SIGKILL);
    ::waitpid(driver, nullptr, 0);
    code = 128 + signal;
    break;
  }
  if (!cleanUp() && code == 0) code = 1;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--device") return device::run(argv[2]);
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      settings.rounds = 1;
      settings.latencyRounds = 5;
      settings.bigFile = 256 * kMiB;
      settings.smallFiles = 2000;
      settings.quick = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      settings.rounds = std::atoi(argv[++i]);
      if (settings.rounds < 1) return usage();
    } else if (arg == "--profile" && i + 1 < argc) {
      settings.profile = argv[++i];
    } else if (arg == "--logs" && i + 1 < argc) {
      settings.logs = fs::absolute(argv[++i]).string();
    } else if (arg == "--parts" && i + 1 < argc) {
      const std::string parts = argv[++i];
      settings.p1 = parts.find("P1") != std::string::npos;
      settings.p2 = parts.find("P2") != std::string::npos;
      settings.p3 = parts.find("P3") != std::string::npos;
      settings.p7 = parts.find("P7") != std::string::npos;
    } else {
      return usage();
    }
  }
  if (::geteuid() != 0) {
    std::printf("e2e_bench: skipped: the lab's network namespaces need root\n");
    return 77;
  }
  if (sodium_init() < 0) return 1;
  return supervise(settings);
}
