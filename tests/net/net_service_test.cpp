// The network service without any network: start-up, callbacks, the outgoing
// queue, the sync engine's seam and the sign-in outcomes handed to the host.
// Every case runs in its own process (one CTest entry each), so each starts
// with a fresh, never-destroyed service. Nothing here signs in or starts
// networking; the service's resolver refuses every name.
#include "net/net_service.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/trellis.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "net/auth/credentials.h"
#include "support/platform_override.h"
#include "support/temp_dir.h"
#include "trellisproto/messages.h"

namespace {

using trellisnet::ClientId;
using trellisnet::NetService;
using trellisnet::OutgoingMessage;

constexpr auto kFailsafe = std::chrono::seconds(20);

// What the host was told, in order.
class HostRecorder {
 public:
  struct Result {
    std::string callback;  // "signin" or "signup"
    std::string result;
    std::string credential;
    int32_t tag;
  };

  NetServiceCallbacks callbacks() {
    NetServiceCallbacks c{};
    c.context = this;
    c.log = [](void* self, int32_t level, const char* text) {
      static_cast<HostRecorder*>(self)->addLog(level, text);
    };
    c.signinResult = [](void* self, const char* result, const char* credential, int32_t tag) {
      static_cast<HostRecorder*>(self)->addResult({"signin", result, credential, tag});
    };
    c.signupResult = [](void* self, const char* result, const char* credential, int32_t tag) {
      static_cast<HostRecorder*>(self)->addResult({"signup", result, credential, tag});
    };
    c.incomingAvailable = [](void* self) { ++static_cast<HostRecorder*>(self)->incoming; };
    return c;
  }

  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
  }
  size_t countLogs(const std::string& text) {
    const auto lines = logs();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
  }
  size_t countErrors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  bool waitForLog(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kFailsafe, [&] {
      return std::find(logs_.begin(), logs_.end(), text) != logs_.end();
    });
  }
  std::vector<Result> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

  std::atomic<int> incoming{0};

 private:
  void addLog(int32_t level, const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.push_back(text);
    if (level == TRELLIS_LOG_ERROR) ++errors_;
    changed_.notify_all();
  }
  void addResult(Result result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(std::move(result));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> logs_;
  size_t errors_ = 0;
  std::vector<Result> results_;
};

// Runs `function` on the network thread (started by trellis_init) and
// returns its result; what it throws is rethrown here.
template <typename F>
auto onNetworkThread(F function) -> decltype(function()) {
  std::packaged_task<decltype(function())()> task(std::move(function));
  auto result = task.get_future();
  NetService::instance().eventLoop().post([&task] { task(); });
  if (result.wait_for(kFailsafe) != std::future_status::ready) {
    ADD_FAILURE() << "the network thread did not run the closure";
    std::abort();
  }
  return result.get();
}

// Every closure posted before this call has run.
void flushNetworkThread() {
  onNetworkThread([] { return 0; });
}

class NetServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every name is refused, so none reaches the system resolver; the
    // resolver thread may look up until the process ends.
    static RefusingResolver* const refusing = new RefusingResolver;
    (void)refusing;
  }

  void start() {
    trellis_setNetServiceCallbacks(host.callbacks());
    trellis_init("Device", "Linux", "1.0", dir.path().c_str());
    ASSERT_TRUE(host.waitForLog("net event queue started"));
  }

  HostRecorder host;
  TempDir dir;
};

size_t threadCount() {
  size_t n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) n += entry->d_name[0] != '.';
  closedir(tasks);
  return n;
}

// --- Singleton and start-up

TEST_F(NetServiceTest, RacingFirstCallsBuildOneService) {
  std::atomic<bool> go{false};
  std::vector<NetService*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      slot = &NetService::instance();
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (NetService* service : seen) EXPECT_EQ(service, seen.front());
  EXPECT_EQ(NetService::constructionsForTesting(), 1);
}

TEST_F(NetServiceTest, AFailedConstructionIsTriedAgain) {
  NetService::failConstructionsForTesting(1);
  EXPECT_THROW(NetService::instance(), std::runtime_error);
  // The export catches it and stays usable.
  NetService::failConstructionsForTesting(1);
  trellis_setNetServiceCallbacks(host.callbacks());
  EXPECT_EQ(NetService::constructionsForTesting(), 0);
  NetService& service = NetService::instance();
  EXPECT_EQ(&service, &NetService::instance());
  EXPECT_EQ(NetService::constructionsForTesting(), 1);
}

TEST_F(NetServiceTest, ALineLoggedBeforeTheCallbacksIsDropped) {
  logMessage("before the callbacks");
  trellis_setNetServiceCallbacks(host.callbacks());
  logMessage("after the callbacks");
  EXPECT_EQ(host.logs(), std::vector<std::string>{"after the callbacks"});
  // A later record replaces the log callback as well.
  NetServiceCallbacks none{};
  trellis_setNetServiceCallbacks(none);
  logMessage("after clearing");
  EXPECT_EQ(host.countLogs("after clearing"), 0u);
}

TEST_F(NetServiceTest, TheSecondInitStartsNothingAndLogsNothing) {
  // ThreadSanitizer starts a thread of its own with the process's first
  // other thread; one thread started and joined first counts it in `before`.
  std::thread([] {}).join();
  const size_t before = threadCount();
  start();
  EXPECT_EQ(host.countLogs("NetEventLoop started"), 1u);
  EXPECT_EQ(host.countLogs("net event queue started"), 1u);
  const size_t running = threadCount();
  EXPECT_EQ(running, before + 2);  // the network thread and the resolver thread
  const size_t lines = host.logs().size();

  trellis_init("Other", "Linux 2", "2.0", "/elsewhere");
  flushNetworkThread();
  EXPECT_EQ(host.logs().size(), lines);
  EXPECT_EQ(threadCount(), running);
  const trellisnet::ClientDescription d = NetService::instance().clientDescription();
  EXPECT_EQ(d.info1, "Other");
  EXPECT_EQ(d.info2, "Linux 2");
  EXPECT_EQ(d.info3, "2.0");
  EXPECT_EQ(NetService::instance().incomingDirectory(), "/elsewhere/incoming/");
}

TEST_F(NetServiceTest, WorkstationIsASecondStringHoldingWindowsCaseSensitively) {
  const struct {
    const char* info2;
    bool workstation;
  } cases[] = {
      {"Windows 11", true},       {"Microsoft Windows", true},
      {"MyWindowsBox", true},     {"windows", false},
      {"WINDOWS", false},         {"Window", false},
      {"Linux Debian 12", false}, {"", false},
  };
  for (const auto& c : cases) {
    trellis_init("Device", c.info2, "3", "/data");
    EXPECT_EQ(NetService::instance().clientDescription().workstation, c.workstation) << c.info2;
  }
  // Only the second string counts.
  trellis_init("Windows", "Linux", "Windows", "/data");
  EXPECT_FALSE(NetService::instance().clientDescription().workstation);
}

TEST_F(NetServiceTest, TheIncomingDirectoryIsTheFourthStringAndIncomingUnchanged) {
  const struct {
    const char* directory;
    const char* expected;
  } cases[] = {
      {"/data/root", "/data/root/incoming/"},
      {"/data/root/", "/data/root//incoming/"},
      {"", "/incoming/"},
      {"relative", "relative/incoming/"},
      {"/with space", "/with space/incoming/"},
  };
  for (const auto& c : cases) {
    trellis_init("Device", "Linux", "3", c.directory);
    EXPECT_EQ(NetService::instance().incomingDirectory(), c.expected) << c.directory;
  }
  // Nothing is created.
  trellis_init("Device", "Linux", "3", dir.path().c_str());
  FileStatus status;
  EXPECT_FALSE(getFileStatus(dir / "incoming", status));
}

// A process that ended in the middle of a transfer leaves its temporary
// file behind; the first trellis_init deletes such files, and only them.
TEST_F(NetServiceTest, TheFirstInitDeletesTemporaryFilesAnEarlierProcessLeft) {
  const std::string leftover = "0123456789ABCDEF0123456789ABCDEF.tmp";
  const std::vector<std::string> kept = {
      "0123456789abcdef0123456789abcdef.tmp",   // not a name the library makes
      "0123456789ABCDEF0123456789ABCDE.tmp",    // 31 digits
      "0123456789ABCDEF0123456789ABCDEFG.tmp",  // 33 characters
      "0123456789ABCDEF0123456789ABCDEF.tmpx",
      "0123456789ABCDEF0123456789ABCDEF",
      "notes.tmp",
      "below/" + leftover,  // not directly in the directory
  };
  dir.write("incoming/" + leftover, "cut off");
  dir.write("incoming/FEDCBA9876543210FEDCBA9876543210.tmp", "cut off too");
  for (const std::string& name : kept) dir.write("incoming/" + name, "the host's");
  // Neither a directory nor a link of that name is a temporary file.
  ASSERT_TRUE(createDirectories(dir / "incoming/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.tmp"));
  ASSERT_EQ(::symlink("notes.tmp", (dir / "incoming/BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB.tmp").c_str()),
            0);

  start();
  FileStatus status;
  EXPECT_FALSE(getFileStatus(dir / ("incoming/" + leftover), status));
  EXPECT_FALSE(getFileStatus(dir / "incoming/FEDCBA9876543210FEDCBA9876543210.tmp", status));
  for (const std::string& name : kept) {
    EXPECT_EQ(readWholeFile(dir / ("incoming/" + name)), "the host's") << name;
  }
  EXPECT_TRUE(getFileStatus(dir / "incoming/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.tmp", status));
  EXPECT_TRUE(getFileStatus(dir / "incoming/BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB.tmp", status));
  EXPECT_EQ(host.countLogs("Removed 2 temporary files left in " + dir.path() + "/incoming/"), 1u);
  EXPECT_EQ(host.countErrors(), 0u);

  // A later call, even for another directory, deletes nothing: by then this
  // process's own transfers may be under way there.
  TempDir other;
  other.write("incoming/" + leftover, "a transfer of this process");
  trellis_init("Device", "Linux", "1.0", other.path().c_str());
  EXPECT_EQ(readWholeFile(other / ("incoming/" + leftover)), "a transfer of this process");
}

// --- The outgoing queue

OutgoingMessage record(uint8_t peerByte, int32_t type) {
  ClientId peer;
  peer.bytes.fill(peerByte);
  return OutgoingMessage(peer, static_cast<trellisproto::MessageType>(type),
                         std::make_unique<trellisproto::proto::NotifyUpdatedMetadataMessage>());
}

// Records what the drain hands on, from the network thread.
class Forwarded {
 public:
  void add(OutgoingMessage&& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({message.peer, message.type, message.message != nullptr});
    changed_.notify_all();
  }
  struct Entry {
    ClientId peer;
    int32_t type;
    bool hasMessage;
  };
  std::vector<Entry> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kFailsafe, [&] { return records_.size() >= n; });
    return records_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> records_;
};

TEST_F(NetServiceTest, ThreeSendsBeforeTheLoopRunsAreForwardedInOrderByOneDrain) {
  Forwarded forwarded;
  NetService& service = NetService::instance();
  service.setPeerSenderForTesting([&](OutgoingMessage&& m) { forwarded.add(std::move(m)); });
  OutgoingMessage first = record(1, 1001), second = record(2, 1002), third = record(1, 1003);
  service.send(std::move(first));
  service.sendFile(std::move(second));
  service.send(std::move(third));
  // The callers' records are left empty.
  for (const OutgoingMessage* m : {&first, &second, &third}) {
    EXPECT_EQ(m->type, trellisproto::kNoMessageType);
    EXPECT_EQ(m->message, nullptr);
    EXPECT_TRUE(m->peer.isZero());
  }
  EXPECT_EQ(service.drainsPostedForTesting(), 1);

  start();
  const auto entries = forwarded.waitFor(3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].type, 1001);
  EXPECT_EQ(entries[0].peer.bytes[0], 1);
  EXPECT_EQ(entries[1].type, 1002);
  EXPECT_EQ(entries[1].peer.bytes[0], 2);
  EXPECT_EQ(entries[2].type, 1003);
  for (const auto& e : entries) EXPECT_TRUE(e.hasMessage);
  EXPECT_EQ(service.drainsPostedForTesting(), 1);
}

TEST_F(NetServiceTest, SendsFromSeveralThreadsAreEachForwardedOnceInTheirThreadsOrder) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 500;
  Forwarded forwarded;
  NetService& service = NetService::instance();
  service.setPeerSenderForTesting([&](OutgoingMessage&& m) { forwarded.add(std::move(m)); });
  start();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&service, t] {
      // The peer names the thread, the type the sequence number.
      for (int i = 0; i < kPerThread; ++i) service.send(record(static_cast<uint8_t>(t + 1), i));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto entries = forwarded.waitFor(kThreads * kPerThread);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& e : entries) {
    const int t = e.peer.bytes[0] - 1;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(e.type, next[t]) << "thread " << t;
    next[t] = e.type + 1;
  }
  for (int n : next) EXPECT_EQ(n, kPerThread);
}

TEST_F(NetServiceTest, ARecordThatFailsToForwardDoesNotStallTheOnesBehindIt) {
  Forwarded forwarded;
  NetService& service = NetService::instance();
  service.setPeerSenderForTesting([&](OutgoingMessage&& m) {
    if (m.type == 1) throw std::runtime_error("no link");
    forwarded.add(std::move(m));
  });
  service.send(record(1, 1));
  service.send(record(1, 2));
  start();
  EXPECT_EQ(forwarded.waitFor(1).size(), 1u);
  service.send(record(1, 3));
  const auto entries = forwarded.waitFor(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].type, 3);
  EXPECT_EQ(host.countErrors(), 1u);
}

// What send() queued counts for its peer until the links have written it:
// in the queue, then on the link (here a sender that holds every record
// until the test lets it go), and the sync engine hears once it is all out.
std::mutex writtenMutex;
std::vector<ClientId> writtenPeers;
class WrittenRecorder final : public trellisnet::SyncRecordSink {
 public:
  void post(OutgoingMessage&& record) override {
    OutgoingMessage taken = std::move(record);
    if (taken.type != trellisproto::MSG_SYNC_LAYER_QUEUE_WRITTEN) return;
    EXPECT_EQ(taken.message, nullptr);
    std::lock_guard<std::mutex> lock(writtenMutex);
    writtenPeers.push_back(taken.peer);
  }
};
WrittenRecorder recordWritten;
size_t writtenCount(uint8_t peerByte) {
  std::lock_guard<std::mutex> lock(writtenMutex);
  return static_cast<size_t>(
      std::count_if(writtenPeers.begin(), writtenPeers.end(),
                    [&](const ClientId& p) { return p.bytes[0] == peerByte; }));
}

TEST_F(NetServiceTest, QueuedBytesFollowARecordToItsLinkAndTheWrittenRecordComesOnce) {
  NetService& service = NetService::instance();
  NetService::installSyncRecordSink(&recordWritten);
  std::vector<std::pair<ClientId, int64_t>> held;  // network thread only
  service.setPeerSenderForTesting([&](OutgoingMessage&& m) {
    const int64_t bytes = trellisnet::queuedRecordBytes(m);
    held.emplace_back(m.peer, bytes);
    NetService::instance().onQueuedBytesChanged(m.peer, bytes);
  });
  OutgoingMessage a1 = record(1, 1001), a2 = record(1, 1002), b1 = record(2, 1001);
  const int64_t a1Bytes = trellisnet::queuedRecordBytes(a1);
  const int64_t a2Bytes = trellisnet::queuedRecordBytes(a2);
  const ClientId a = a1.peer, b = b1.peer, nobody = record(3, 1).peer;
  service.send(std::move(a1));
  service.send(std::move(a2));
  service.sendFile(std::move(b1));
  // Still in the outgoing queue: the loop has not started.
  EXPECT_EQ(service.queuedBytes(a), a1Bytes + a2Bytes);
  EXPECT_GT(service.queuedBytes(b), 0);
  EXPECT_EQ(service.queuedBytes(nobody), 0);

  start();
  flushNetworkThread();
  // On the links now, with the same figure.
  EXPECT_EQ(service.queuedBytes(a), a1Bytes + a2Bytes);
  // A peer without anything queued hears at once, every time it asks.
  service.notifyWhenWritten(nobody);
  service.notifyWhenWritten(nobody);
  flushNetworkThread();
  EXPECT_EQ(writtenCount(3), 2u);

  // Two requests while A's link still holds its records give one record,
  // and only when the last byte is out.
  service.notifyWhenWritten(a);
  service.notifyWhenWritten(a);
  onNetworkThread([&] {
    NetService::instance().onQueuedBytesChanged(a, -a1Bytes);
    return 0;
  });
  EXPECT_EQ(service.queuedBytes(a), a2Bytes);
  EXPECT_EQ(writtenCount(1), 0u);
  onNetworkThread([&] {
    NetService::instance().onQueuedBytesChanged(a, -a2Bytes);
    return 0;
  });
  EXPECT_EQ(service.queuedBytes(a), 0);
  EXPECT_EQ(writtenCount(1), 1u);
  EXPECT_EQ(writtenCount(2), 0u);  // B was never asked for
  EXPECT_GT(service.queuedBytes(b), 0);
  NetService::installSyncRecordSink(nullptr);
}

// --- The sync engine's seam

std::vector<int32_t> postedTypes;
class PostRecorder final : public trellisnet::SyncRecordSink {
 public:
  void post(OutgoingMessage&& record) override {
    OutgoingMessage taken = std::move(record);
    postedTypes.push_back(taken.type);
  }
};
PostRecorder recordPost;

TEST_F(NetServiceTest, RecordsForTheSyncEngineAreDroppedUntilItInstallsItsSink) {
  // The sync layer of the library installs its sink while it loads; the
  // default is what a network layer without it does.
  NetService::installSyncRecordSink(nullptr);
  start();
  const std::string received = dir.path() + "/received.tmp";
  std::ofstream(received) << "content";
  ASSERT_TRUE(isRegularFile(received));
  auto receipt = [](const std::string& path, bool failed) {
    auto message = std::make_unique<trellisproto::proto::FileTransferMessage>();
    message->set_file_id("F");
    if (!path.empty()) message->set_path(path);
    message->set_failed(failed);
    return OutgoingMessage(ClientId(), trellisproto::MSG_FILE_TRANSFER, std::move(message));
  };
  onNetworkThread([&] {
    NetService::instance().postToSync(receipt(received, false));
    return 0;
  });
  EXPECT_FALSE(isRegularFile(received));  // the receipt's file does not pile up

  // A failed receipt names no file; other records are simply dropped.
  onNetworkThread([&] {
    NetService::instance().postToSync(receipt("", true));
    NetService::instance().postToSync(record(3, 1001));
    return 0;
  });

  NetService::installSyncRecordSink(&recordPost);
  const std::string kept = dir.path() + "/kept.tmp";
  std::ofstream(kept) << "content";
  onNetworkThread([&] {
    NetService::instance().postToSync(receipt(kept, false));
    NetService::instance().postToSync(record(3, 1001));
    return 0;
  });
  EXPECT_EQ(postedTypes, (std::vector<int32_t>{trellisproto::MSG_FILE_TRANSFER, 1001}));
  EXPECT_TRUE(isRegularFile(kept));  // it belongs to the sync engine now

  NetService::installSyncRecordSink(nullptr);  // the default again
  onNetworkThread([&] {
    NetService::instance().postToSync(receipt(kept, false));
    return 0;
  });
  EXPECT_FALSE(isRegularFile(kept));
  EXPECT_EQ(postedTypes.size(), 2u);
}

// What the sync engine registers on a host thread, the links take on the
// network thread: each registration once, oldest first, per peer and id.
TEST_F(NetServiceTest, ExpectedFilesAreTakenOncePerRegistration) {
  NetService& service = NetService::instance();
  const ClientId a = ClientId::random(), b = ClientId::random();
  service.expectFile(a, "F", 10);
  service.expectFile(a, "F", 20);
  service.expectFile(b, "F", 30);
  service.expectFile(b, "G", 40);
  EXPECT_EQ(service.takeExpectedFile(a, "F"), std::optional<int64_t>(10));
  EXPECT_EQ(service.takeExpectedFile(a, "F"), std::optional<int64_t>(20));
  EXPECT_EQ(service.takeExpectedFile(a, "F"), std::nullopt);
  EXPECT_EQ(service.takeExpectedFile(a, "G"), std::nullopt);
  service.forgetExpectedFiles(b);
  EXPECT_EQ(service.takeExpectedFile(b, "F"), std::nullopt);
  EXPECT_EQ(service.takeExpectedFile(b, "G"), std::nullopt);
}

TEST_F(NetServiceTest, IncomingAvailableAndMobileInternetGoToTheHostWhenSet) {
  NetService& service = NetService::instance();
  EXPECT_FALSE(service.isOnMobileInternet());  // no callbacks at all
  service.notifyIncomingAvailable();
  start();
  service.notifyIncomingAvailable();
  service.notifyIncomingAvailable();
  EXPECT_EQ(host.incoming, 2);
  EXPECT_FALSE(service.isOnMobileInternet());  // field unset

  static std::atomic<bool> mobile{false};
  NetServiceCallbacks callbacks = host.callbacks();
  callbacks.isOnMobileInternet = [](void* context) {
    EXPECT_NE(context, nullptr);
    return mobile.load();
  };
  trellis_setNetServiceCallbacks(callbacks);
  EXPECT_FALSE(service.isOnMobileInternet());
  mobile = true;
  EXPECT_TRUE(service.isOnMobileInternet());
}

// --- Outcomes handed to the host

TEST_F(NetServiceTest, FailedSigninsAndSignupsReportTheirTextsWithoutCredential) {
  start();
  NetService& service = NetService::instance();
  const struct {
    bool signup;
    int32_t code;
    const char* result;
  } cases[] = {
      {false, 1, "signin_error_authentication_denied"},
      {false, 2, "signin_error_email_free"},
      {false, 125, "signin_error_protocol_mismatch"},
      {false, 126, "signin_error_connect"},
      {false, 127, "signin_error_server"},
      {true, 1, "signup_error_email_exists"},
      {true, 125, "signup_error_protocol_mismatch"},
      {true, 126, "signup_error_connect"},
      {true, 127, "signup_error_server"},
  };
  for (const auto& c : cases) {
    onNetworkThread([&] {
      c.signup ? service.onSignupFailed(c.code) : service.onSigninFailed(c.code);
      return 0;
    });
  }
  const auto results = host.results();
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].callback, cases[i].signup ? "signup" : "signin");
    EXPECT_EQ(results[i].result, cases[i].result);
    EXPECT_EQ(results[i].credential, "");
    EXPECT_EQ(results[i].tag, 0);  // no request has set one
  }
  // Codes no parser lets through are programming errors.
  EXPECT_THROW(onNetworkThread([&] {
                 service.onSigninFailed(3);
                 return 0;
               }),
               std::logic_error);
  EXPECT_THROW(onNetworkThread([&] {
                 service.onSignupFailed(2);
                 return 0;
               }),
               std::logic_error);
  EXPECT_THROW(onNetworkThread([&] {
                 service.onBackgroundSigninFailed(0);
                 return 0;
               }),
               std::logic_error);
}

TEST_F(NetServiceTest, FailedBackgroundSigninsReportWithTagMinusOne) {
  start();
  NetService& service = NetService::instance();
  const struct {
    int32_t code;
    const char* result;  // nullptr: nothing reported
  } cases[] = {
      {1, "signin_error_authentication_denied"}, {2, "signin_error_email_free"},
      {125, "signin_error_protocol_mismatch"},   {126, nullptr},
      {127, "signin_error_protocol_mismatch"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    onNetworkThread([&] {
      service.onBackgroundSigninFailed(c.code);
      return 0;
    });
    if (c.result != nullptr) expected.push_back(c.result);
  }
  const auto results = host.results();
  ASSERT_EQ(results.size(), expected.size());
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].callback, "signin");
    EXPECT_EQ(results[i].result, expected[i]);
    EXPECT_EQ(results[i].credential, "");
    EXPECT_EQ(results[i].tag, -1);
  }
}

TEST_F(NetServiceTest, ABadBackgroundCredentialIsRefusedBeforeAnythingChanges) {
  start();
  const std::string good = trellisnet::makeCredential(Key{{1, 2, 3}}, Key{{4, 5, 6}});
  std::string nonHex = good;
  nonHex[127] = 'g';
  const std::string cases[] = {good.substr(0, 127),
                               good + "A",
                               nonHex,
                               std::string(128, 'x'),
                               trellisnet::makeCredential(Key{{1, 2, 3}}, Key{}),
                               ""};
  for (const std::string& credential : cases) {
    trellis_signin_background("Someone@Example.com", credential.c_str());
  }
  flushNetworkThread();
  const auto results = host.results();
  ASSERT_EQ(results.size(), std::size(cases));
  for (const auto& r : results) {
    EXPECT_EQ(r.callback, "signin");
    EXPECT_EQ(r.result, "signin_error_authentication_denied");
    EXPECT_EQ(r.credential, "");
    EXPECT_EQ(r.tag, -1);
  }
  EXPECT_EQ(host.countErrors(), std::size(cases));
  // No text of a credential reaches the log.
  for (const std::string& line : host.logs()) EXPECT_EQ(line.find("010203"), std::string::npos);
  NetService& service = NetService::instance();
  onNetworkThread([&] {
    EXPECT_FALSE(service.networkingStarted());
    EXPECT_EQ(service.email(), "");
    EXPECT_EQ(service.accountKey(), Key{});
    EXPECT_EQ(service.lanKey(), Key{});
    return 0;
  });
}

TEST_F(NetServiceTest, NetworkingDoesNotStartWithoutALanKey) {
  start();
  NetService& service = NetService::instance();
  onNetworkThread([&] {
    service.onBackgroundSigninSucceeded(trellisproto::proto::RelayServerInfo());
    EXPECT_FALSE(service.networkingStarted());
    return 0;
  });
  EXPECT_EQ(host.countErrors(), 1u);
  EXPECT_EQ(host.countLogs("Networking not started: no LAN key"), 1u);
  EXPECT_EQ(host.countLogs("Multicast socket listening"), 0u);
  EXPECT_TRUE(host.results().empty());  // a background success is silent
}

// Host callbacks run with no lock of the service held: another thread can
// use the service while one runs.
TEST_F(NetServiceTest, CallbacksRunWithoutTheServiceLockHeld) {
  static std::promise<bool> otherThreadGotThrough;
  NetServiceCallbacks callbacks{};
  callbacks.signinResult = [](void*, const char*, const char*, int32_t) {
    std::thread other([] {
      trellis_init("Device", "Linux", "again", "/data");
      NetService::instance().send(record(1, 1));
      otherThreadGotThrough.set_value(true);
    });
    auto done = otherThreadGotThrough.get_future();
    const bool through = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(through);
    other.detach();
  };
  trellis_setNetServiceCallbacks(callbacks);
  NetService::instance().setPeerSenderForTesting([](OutgoingMessage&&) {});
  trellis_init("Device", "Linux", "1.0", dir.path().c_str());
  onNetworkThread([] {
    NetService::instance().onSigninFailed(1);
    return 0;
  });
}

// What the peer side reports reaches the host with the link's own values,
// in the record's argument order.
TEST_F(NetServiceTest, PeerConnectionsAreReportedWithTheLinksIdAndFlags) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  static Seen seen;
  NetServiceCallbacks callbacks{};
  callbacks.newConnection = [](void*, const char* peer, const char* info1, const char* info2,
                               bool mobile, bool relayed, bool workstation) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.lines.push_back(std::string("new ") + peer + " " + info1 + " " + info2 + " " +
                         std::to_string(mobile) + std::to_string(relayed) +
                         std::to_string(workstation));
  };
  callbacks.connectionClosed = [](void*, const char* peer) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.lines.push_back(std::string("closed ") + peer);
  };
  trellis_setNetServiceCallbacks(callbacks);
  trellis_init("Device", "Linux", "1.0", dir.path().c_str());
  NetService& service = NetService::instance();
  ClientId peer;
  for (size_t i = 0; i < peer.bytes.size(); ++i) peer.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  onNetworkThread([&] {
    trellisnet::PeerToPeerConnection link(service, service.connectionManager(), service);
    link.enterEstablishedForTesting(peer, true);
    link.setMobile(true);
    service.notifyNewConnection(link, "Laptop", "Windows 11", true);
    // A LAN link: also announce soon and tell the relay server (neither
    // runs here, so both do nothing).
    service.notifyConnectionClosed(link);
    NetServiceCallbacks none{};
    service.setCallbacks(none);
    service.notifyNewConnection(link, "Laptop", "Windows 11", true);
    service.notifyConnectionClosed(link);
    return 0;
  });
  const std::string id = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
  EXPECT_EQ(seen.lines,
            (std::vector<std::string>{"new " + id + " Laptop Windows 11 101", "closed " + id}));
}

TEST_F(NetServiceTest, UserActionAndNetworkChangeAreOneFunction) {
  EXPECT_EQ(&trellis_userActionOccurred, &trellis_networkStateChanged);
  start();
  // Before any sign-in both only reach the network thread.
  trellis_userActionOccurred();
  trellis_networkStateChanged();
  trellis_signout();
  flushNetworkThread();
  EXPECT_EQ(host.countErrors(), 0u);
  EXPECT_TRUE(host.results().empty());
}

}  // namespace
