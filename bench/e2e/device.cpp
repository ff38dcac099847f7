// e2e_device: one device of the end-to-end benchmark, run by its driver in a
// host namespace of the lab:
//
//   e2e_device --root DIR --name NAME
//
// It is the host program's session (tools/host/run.h: "trellis-host run",
// its commands and lines) on the shared library, plus the commands that
// measure, each answering with one line (an "error ..." line when it
// cannot):
//   root DIR LIMIT        a fresh storage root: trellis_init and the storage
//                         configured on DIR, automatic downloads up to LIMIT
//                         bytes, its database made: "root"
//   trace 1|0             tracing on or off: "tracing"
//   expect N              counts the ids trellis_continueSync returns from
//                         here on; the Nth is answered "arrived N NS ID",
//                         NS the moment the call returned: "expecting"
//   timed-add PATH        trellis_addFile: "added ID|none NS-BEFORE"
//   timed-add-files DIR DIGITS COUNT PER-CALL
//                         trellis_addFiles of DIR's staged files (support.h)
//                         in calls of PER-CALL, their ids kept in DIR.ids:
//                         "added COUNT FIRST-START LAST-END NS-IN-CALLS
//                         LARGEST-ARRAY-BYTES"
//   timed-label-all DIR LABEL
//                         trellis_addLabel of every id in DIR.ids in one
//                         call: "labelled START END"
//   timed-signout         trellis_signout: "signedout NS"
//   merged                file rows merged from peers since the root, from
//                         the merge's "Updated N items" lines: "merged N"
//   hash ID               the SHA-256 of the file's copy: "hash HEX|none"
//   digest                over the arrived files held here, names and bytes
//                         in name order: "digest HEX COUNT"
//   rawrecv ADDRESS PORT  receives one TCP stream in the background:
//                         "listening", then "rawrecv BYTES END"
//   rawsend ADDRESS PORT BYTES
//                         sends BYTES from memory in 1 MiB writes: "rawsent START"
//   echo ADDRESS PORT     echoes 4 KiB blocks in the background: "listening"
//   rtt ADDRESS PORT N    the median of N 4 KiB round trips: "rtt NS"
// The library's log lines go to standard error stamped with CLOCK_MONOTONIC
// nanoseconds ("NS LEVEL TEXT"); while tracing, so do the records queued,
// each trellis_continueSync returning, and every fsync and fdatasync of the
// process with its file, duration and thread (level T): this program's own
// fsync and fdatasync stand in for the C library's, for the library and
// SQLite too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/trellis.h"
#include "bench/e2e/support.h"
#include "tools/host/run.h"
#include "tools/host/session.h"

namespace fs = std::filesystem;
using e2e::kMiB;
using e2e::kSmallFile;
using e2e::nowNs;
using trellishost::libraryLock;
using trellishost::printLine;

namespace {

using Words = std::vector<std::string>;

trellishost::Options gOptions;
std::string gName;

// --- Tracing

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

// --- What the session's callbacks and sync thread see

// The ids trellis_continueSync returned; "expect N" waits for N more.
struct Arrivals {
  std::mutex mutex;
  int64_t target = -1;
  int64_t count = 0;
  std::vector<std::string> ids;
};

// Never destroyed: the sync thread may still hand results over while the
// process exits.
Arrivals& arrivals() {
  static auto* const a = new Arrivals;
  return *a;
}

// File rows merged from peers' answers.
std::atomic<int64_t> mergedRows{0};

void onLog(int32_t level, const char* text) {
  long long items = 0;
  if (std::sscanf(text, "Updated %lld items in", &items) == 1) mergedRows += items;
  logLine(static_cast<char>(level), text);
}

void onRecordQueued() { trace("record queued"); }

void onResults(const StringArray& results) {
  const int64_t returned = nowNs();
  trace("continueSync returned " + std::to_string(results.count) + " results");
  Arrivals& a = arrivals();
  std::lock_guard<std::mutex> guard(a.mutex);
  for (int32_t i = 0; i < results.count; ++i) {
    if (std::strcmp(results.items[i], "METADATA") == 0) continue;
    a.ids.push_back(results.items[i]);
    ++a.count;
    if (a.target >= 0 && a.count == a.target) {
      printLine("arrived " + std::to_string(a.count) + " " + std::to_string(returned) + " " +
                a.ids.back());
      a.target = -1;
    }
  }
}

void resetArrivals(int64_t target) {
  Arrivals& a = arrivals();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.ids.clear();
  a.count = 0;
  a.target = target;
}

// --- Roots and the library's calls

int64_t number(const Words& w, size_t i) { return std::stoll(w.at(i)); }

void useRoot(const Words& w, const std::string&) {
  trellishost::Options options = gOptions;
  options.root = w.at(0);
  options.autoDownloadSizeLimit = number(w, 1);
  fs::create_directories(options.root);
  trellishost::initLibrary(gName, options.root);
  trellishost::configure(options);
  // A device that has been syncing has its database: made here (the first
  // content call makes it), so that no round pays for creating it.
  trellis_getOverallSize();
  resetArrivals(-1);
  mergedRows = 0;
  printLine("root");
}

void setTracing(const Words& w, const std::string&) {
  tracing = number(w, 0) != 0;
  printLine("tracing");
}

void expectArrivals(const Words& w, const std::string&) {
  resetArrivals(number(w, 0));
  printLine("expecting");
}

void addOne(const Words& w, const std::string&) {
  const std::string& path = w.at(0);
  const int64_t start = nowNs();
  char* id = trellis_addFile(path.c_str(), fs::path(path).filename().c_str(), "");
  const std::string text = id;
  releaseString(id);
  printLine("added " + (text.empty() ? std::string("none") : text) + " " + std::to_string(start));
}

void addFiles(const Words& w, const std::string&) {
  const std::string& directory = w.at(0);
  const int digits = static_cast<int>(number(w, 1));
  const int count = static_cast<int>(number(w, 2)), perCall = static_cast<int>(number(w, 3));
  // On disk, so that the benchmark's own list does not count in the
  // device's memory while it adds.
  std::ofstream ids(directory + ".ids", std::ios::trunc);
  int64_t added = 0, first = 0, last = 0, inCalls = 0, largestArray = 0;
  for (int start = 0; start < count; start += perCall) {
    const int n = std::min(perCall, count - start);
    std::vector<std::string> paths, names;
    paths.reserve(static_cast<size_t>(n));
    names.reserve(static_cast<size_t>(n));
    for (int i = start; i < start + n; ++i) {
      names.push_back(e2e::stagedName(i, digits));
      paths.push_back(directory + "/" + names.back());
    }
    std::vector<const char*> p, m, e;
    for (int i = 0; i < n; ++i) {
      p.push_back(paths[static_cast<size_t>(i)].c_str());
      m.push_back(names[static_cast<size_t>(i)].c_str());
      e.push_back("");
    }
    std::lock_guard<std::mutex> library(libraryLock());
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
  printLine("added " + std::to_string(added) + " " + std::to_string(first) + " " +
            std::to_string(last) + " " + std::to_string(inCalls) + " " +
            std::to_string(largestArray));
}

void labelAll(const Words& w, const std::string&) {
  std::vector<std::string> texts;
  std::ifstream in(w.at(0) + ".ids");
  for (std::string id; std::getline(in, id);) texts.push_back(id);
  std::vector<const char*> ids;
  ids.reserve(texts.size());
  for (const std::string& id : texts) ids.push_back(id.c_str());
  std::lock_guard<std::mutex> library(libraryLock());
  const int64_t start = nowNs();
  trellis_addLabel(static_cast<int32_t>(ids.size()), ids.data(), w.at(1).c_str());
  printLine("labelled " + std::to_string(start) + " " + std::to_string(nowNs()));
}

void timedSignout(const Words&, const std::string&) {
  const int64_t start = nowNs();
  trellis_signout();
  printLine("signedout " + std::to_string(nowNs() - start));
}

void printMerged(const Words&, const std::string&) {
  printLine("merged " + std::to_string(mergedRows.load()));
}

// --- Checking what arrived

void hashOf(const Words& w, const std::string&) {
  std::string path;
  {
    std::lock_guard<std::mutex> library(libraryLock());
    FileInfo info = trellis_getContentFileInfo(w.at(0).c_str());
    if (!info.isRemote) path = info.path;
    releaseFileInfo(info);
  }
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return printLine("hash none");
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
  printLine("hash " + e2e::hex(digest, sizeof digest));
}

void arrivedDigest(const Words&, const std::string&) {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(arrivals().mutex);
    ids = arrivals().ids;
  }
  std::vector<std::pair<std::string, std::string>> files;  // name, path
  {
    std::lock_guard<std::mutex> library(libraryLock());
    for (const std::string& id : ids) {
      FileInfo info = trellis_getContentFileInfo(id.c_str());
      if (!info.isRemote && info.path[0] != '\0') files.emplace_back(info.name, info.path);
      releaseFileInfo(info);
    }
  }
  std::sort(files.begin(), files.end());
  e2e::SetDigest digest;
  for (const auto& [name, path] : files) digest.add(name, e2e::readWhole(path).value_or(""));
  printLine("digest " + digest.finish() + " " + std::to_string(files.size()));
}

// --- The network between the namespaces, without the library

// The threads of rawrecv and echo, joined at the end of the session.
std::vector<std::thread>& helpers() {
  static std::vector<std::thread> threads;
  return threads;
}

sockaddr_in addressOf(const std::string& address, int64_t port, bool& ok) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ok = ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1;
  return a;
}

int listenOn(const std::string& address, int64_t port) {
  bool ok = false;
  const sockaddr_in a = addressOf(address, port, ok);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!ok || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectTo(const std::string& address, int64_t port) {
  bool ok = false;
  const sockaddr_in a = addressOf(address, port, ok);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!ok || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void receiveStream(int listener) {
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
  printLine("rawrecv " + std::to_string(received) + " " + std::to_string(end));
}

void echoBlocks(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<char> buffer(kSmallFile);
  while (e2e::readAll(fd, buffer.data(), buffer.size()) &&
         e2e::writeAll(fd, buffer.data(), buffer.size())) {
  }
  ::close(fd);
}

template <void (*serve)(int)>
void listenInBackground(const Words& w, const std::string&) {
  const int listener = listenOn(w.at(0), number(w, 1));
  if (listener < 0) return printLine("error cannot listen on " + w.at(0));
  helpers().emplace_back(serve, listener);
  printLine("listening");
}

void sendStream(const Words& w, const std::string&) {
  const int fd = connectTo(w.at(0), number(w, 1));
  if (fd < 0) return printLine("error rawsend: cannot connect");
  const int64_t bytes = number(w, 2);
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
  printLine("rawsent " + std::to_string(start));
}

void roundTrips(const Words& w, const std::string&) {
  const int fd = connectTo(w.at(0), number(w, 1));
  if (fd < 0) return printLine("error rtt: cannot connect");
  const int64_t count = number(w, 2);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<char> buffer(kSmallFile, 'r');
  std::vector<int64_t> times;
  for (int64_t i = -10; i < count; ++i) {  // ten to warm up
    const int64_t start = nowNs();
    if (!e2e::writeAll(fd, buffer.data(), buffer.size()) ||
        !e2e::readAll(fd, buffer.data(), buffer.size())) {
      ::close(fd);
      return printLine("error rtt: the stream broke");
    }
    if (i >= 0) times.push_back(nowNs() - start);
  }
  ::close(fd);
  std::sort(times.begin(), times.end());
  printLine("rtt " + std::to_string(times[times.size() / 2]));
}

// A command's failure (a word missing, a bad number) is its "error" line.
template <void (*command)(const Words&, const std::string&)>
void answering(const Words& w, const std::string& credential) {
  try {
    command(w, credential);
  } catch (const std::exception& e) {
    printLine(std::string("error ") + e.what());
  }
}

// The call `number` (fsync or fdatasync) on `fd`, logged while tracing.
int tracedSync(const char* call, long number, int fd) {
  const int64_t start = nowNs();
  const int rc = static_cast<int>(::syscall(number, fd));
  const int error = errno;
  if (tracing.load(std::memory_order_relaxed)) {
    logLine('T', std::string("sync ") + call + " " + fileOf(fd) + " " +
                     std::to_string((nowNs() - start) / 1000) + " us tid " +
                     std::to_string(static_cast<long>(::syscall(SYS_gettid))));
  }
  errno = error;
  return rc;
}

}  // namespace

// Every fsync and fdatasync of the process, the library's and SQLite's
// included, goes through these, so a traced device can log each one.
extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  return tracedSync("fsync", SYS_fsync, fd);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  return tracedSync("fdatasync", SYS_fdatasync, fd);
}

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--root") {
      gOptions.root = argv[i + 1];
    } else if (option == "--name") {
      gName = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: e2e_device --root DIR --name NAME\n");
      return 2;
    }
  }
  if (gName.empty() || argc % 2 != 1 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: e2e_device --root DIR --name NAME\n");
    return 2;
  }
  trellishost::Options options = gOptions;
  options.arguments = {"--name", gName};
  // Those that wait on the network or work long without the library take
  // its lock themselves, so that the sync thread goes on meanwhile.
  const std::vector<trellishost::RunExtension> commands = {
      {"root", &answering<useRoot>},
      {"trace", &answering<setTracing>},
      {"expect", &answering<expectArrivals>},
      {"timed-add", &answering<addOne>},
      {"timed-add-files", &answering<addFiles>, false},
      {"timed-label-all", &answering<labelAll>, false},
      {"timed-signout", &answering<timedSignout>},
      {"merged", &answering<printMerged>},
      {"hash", &answering<hashOf>, false},
      {"digest", &answering<arrivedDigest>, false},
      {"rawrecv", &answering<listenInBackground<receiveStream>>, false},
      {"rawsend", &answering<sendStream>, false},
      {"echo", &answering<listenInBackground<echoBlocks>>, false},
      {"rtt", &answering<roundTrips>, false},
  };
  const int status = trellishost::runSession(
      options, commands, {.log = onLog, .recordQueued = onRecordQueued, .results = onResults});
  for (std::thread& helper : helpers()) helper.join();
  return status;
}
