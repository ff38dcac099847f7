/*
 * Runs a host session in which commands, library callbacks and a sync thread share the library and
 * standard output. The main thread reads lines in runSession and hands them to runLine, which
 * tries network commands, sync commands, extensions and content commands in that order. Callbacks
 * set up by Session print events and keep the newest credential; an incoming record is only
 * counted in the sync pump, whose thread later makes the library call and prints the results.
 * Setup order matters: callbacks first, then library and store, then the pump.
 */
#include "tools/host/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/trellis.h"
#include "foundation/words.h"
#include "tools/host/commands.h"
#include "tools/host/ids.h"
#include "tools/host/records.h"
#include "tools/host/sync_pump.h"
#include "tools/host/tables.h"

using trellis::foundation::splitWords;
using trellis::foundation::WordQuotes;

namespace trellishost {

namespace {

constexpr const char kClientSystem[] = "Linux";
constexpr const char kClientProgram[] = "trellis-host";
constexpr const char kDefaultName[] = "trellis-host";
constexpr mode_t kSecretFileMode = 0600;

// Guards standard output: callback lines from the network thread never land
// inside a table a command prints. Never destroyed, since the network thread
// may still print while the process exits.
std::recursive_mutex& outputMutex() {
  // Recursive because runLine holds it while a command prints; a printLine from that command locks
  // it again on the same thread, which would deadlock with a plain mutex.
  static auto* const mutex = new std::recursive_mutex;
  return *mutex;
}

// Set once, before the callbacks and the sync thread start.
RunHooks hooks;

// Never destroyed: the network thread may still count records while the
// process exits.
SyncPump& syncPump() {
  static auto* const pump = new SyncPump(libraryLock(), [](const StringArray& results) {
    if (hooks.results != nullptr) hooks.results(results);
    for (int32_t i = 0; i < results.count; ++i) {
      const std::string result = results.items[i];
      printLine(result == "METADATA" ? result : "finished " + result);
    }
  });
  return *pump;
}

// Writes `text` to `path` with mode 0600 through a temporary file renamed
// over it, so a reader never sees a half-written credential.
bool writeSecretFile(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  // The mode takes effect only when a file is created, so a leftover temporary file would keep its
  // old permissions. The unlink before and O_EXCL here ensure a new file; if the name is taken in
  // between, open fails and nothing is written.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kSecretFileMode);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t written = 0; ok && written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// A file that is missing or cannot be opened gives an empty string, which signin-background
// reports as no credential. Trailing line ends are dropped so that they never become part of the
// credential.
std::string readSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// What the callbacks reach through their context: the credential the
// session keeps.
class Session {
 public:
  explicit Session(std::string credentialFile) : credentialFile_(std::move(credentialFile)) {}

  // The lambdas capture nothing, so they convert to plain function pointers, and the signup and
  // signin ones get the session back through context. The Session must therefore outlive the
  // library's use of these callbacks.
  NetServiceCallbacks callbacks() {
    NetServiceCallbacks c{};
    c.context = this;
    c.log = [](void*, int32_t level, const char* text) {
      if (hooks.log != nullptr) return hooks.log(level, text);
      printText(std::cerr, std::string(1, static_cast<char>(level)) + " " + text);
    };
    c.incomingAvailable = [](void*) {
      if (hooks.recordQueued != nullptr) hooks.recordQueued();
      syncPump().recordQueued();
    };
    c.newConnection = [](void*, const char* peer, const char* info1, const char* info2, bool mobile,
                         bool relayed, bool workstation) {
      printLine(std::string("connected ") + peer + " " + info1 + " " + info2 + " " +
                (relayed ? "relayed" : "local") + " mobile=" + (mobile ? "1" : "0") +
                " workstation=" + (workstation ? "1" : "0"));
    };
    c.connectionClosed = [](void*, const char* peer) { printLine(std::string("closed ") + peer); };
    c.signupResult = [](void* self, const char* result, const char* credential, int32_t tag) {
      static_cast<Session*>(self)->report("signup", result, credential, tag);
    };
    c.signinResult = [](void* self, const char* result, const char* credential, int32_t tag) {
      static_cast<Session*>(self)->report("signin", result, credential, tag);
    };
    return c;
  }

  // The latest credential: the file's when the session has one, else the
  // one kept in memory.
  std::string credential() {
    std::lock_guard<std::mutex> lock(mutex_);
    return credentialFile_.empty() ? credential_ : readSecretFile(credentialFile_);
  }

 private:
  void report(const char* kind, const char* result, const char* credential, int32_t tag) {
    printLine(std::string(kind) + " " + result + " tag=" + std::to_string(tag));
    // A result with an empty credential is only printed; the one kept earlier stays in place.
    if (credential[0] == '\0') return;
    std::lock_guard<std::mutex> lock(mutex_);
    credential_ = credential;
    if (!credentialFile_.empty() && !writeSecretFile(credentialFile_, credential_)) {
      fail("could not write the credential file " + credentialFile_);
      return;
    }
    // Printed with mutex_ still held, so the order is mutex_ first, then the output lock. Calling
    // credential() while holding the output lock could deadlock against this.
    printLine("credential kept");
  }

  std::mutex mutex_;
  std::string credentialFile_;
  std::string credential_;
};

int32_t nextTag() {
  static int32_t tag = 0;
  return ++tag;
}

// Returns whether the name was one of these commands, not whether it worked: a usage error also
// gives true, so runLine stops there instead of searching on.
bool runNetworkCommand(Session& session, const std::vector<std::string>& words) {
  const std::string& name = words[0];
  const size_t arguments = words.size() - 1;
  if (name == "signup" || name == "signin") {
    if (arguments != 2) {
      fail("usage: " + name + " EMAIL PASSWORD");
      return true;
    }
    const int32_t tag = nextTag();
    // Printed before the call because the callback may report from another thread before the call
    // returns; this way the request line comes ahead of the result with the same tag.
    printLine("requested " + name + " tag=" + std::to_string(tag));
    (name == "signup" ? trellis_signup : trellis_signin)(words[1].c_str(), words[2].c_str(), tag);
  } else if (name == "signin-background") {
    if (arguments != 1) {
      fail("usage: signin-background EMAIL");
      return true;
    }
    const std::string credential = session.credential();
    if (credential.empty()) {
      fail("no credential: sign in first, or give run --credential-file");
      return true;
    }
    printLine("requested signin-background");
    trellis_signin_background(words[1].c_str(), credential.c_str());
  } else if (name == "signout") {
    printLine("requested signout");
    trellis_signout();
  } else if (name == "user-active") {
    printLine("requested user-active");
    trellis_userActionOccurred();
  } else {
    return false;
  }
  return true;
}

bool runSyncCommand(const Options& options, const std::vector<std::string>& words) {
  const std::string& name = words[0];
  if (name == "force-download") {
    if (words.size() < 2) {
      fail("usage: force-download ID...");
      return true;
    }
    std::vector<std::string> ids;
    if (!resolveIds(options, words, 1, ids)) return true;
    TextPointers i(ids);
    trellis_forceDownload(i.count(), i.data());
    for (const std::string& id : ids) printLine("requested force-download " + id);
  } else if (name == "force-sync") {
    trellis_forceSync();
    printLine("requested force-sync");
  } else if (name == "status") {
    printLine(std::string("status syncing=") + (trellis_isSyncingPendingFiles() ? "1" : "0"));
  } else {
    return false;
  }
  return true;
}

void runLine(Session& session, const Options& options, const std::vector<RunExtension>& extensions,
             const std::vector<std::string>& words) {
  // Held for the whole line unless an extension asks otherwise, so the sync thread's library calls
  // wait for the command. It is taken before the output lock; taking the two in the opposite order
  // elsewhere could deadlock.
  std::unique_lock<std::mutex> library(libraryLock());
  if (runNetworkCommand(session, words) || runSyncCommand(options, words)) return;
  for (const RunExtension& extension : extensions) {
    if (words[0] == extension.name) {
      // From here on the extension must lock libraryLock() itself around its library calls. One
      // that runs with the lock held must not, since this mutex is not recursive.
      if (!extension.holdsLibraryLock) library.unlock();
      extension.run({words.begin() + 1, words.end()}, session.credential());
      return;
    }
  }
  const Command* command = findCommand(words[0]);
  // A run inside a session would reach syncPump().start() again, and assigning to a std::thread
  // that is still joinable terminates the process.
  if (command == nullptr || words[0] == "run" || words[0] == "demo") {
    fail("unknown command in a session: " + words[0]);
    return;
  }
  // A copy, so root, account and storage rules stay those of the session while the arguments given
  // to run are replaced: for the line "list a b" the command sees a and b.
  Options commandOptions = options;
  commandOptions.arguments.assign(words.begin() + 1, words.end());
  // Content commands never wait for the network thread, so holding the
  // output while one prints its table cannot block a callback for good.
  std::lock_guard<std::recursive_mutex> lock(outputMutex());
  command->run(commandOptions);
  std::cout << std::flush;
}

}  // namespace

// Every library call of the session goes through this lock: the session
// calls the library from two threads (the commands, and the sync thread).
// Never destroyed, like the output lock.
std::mutex& libraryLock() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

void initLibrary(const std::string& name, const std::string& root) {
  trellis_init(name.c_str(), kClientSystem, kClientProgram, root.c_str());
}

void printLine(const std::string& line) {
  std::lock_guard<std::recursive_mutex> lock(outputMutex());
  printText(std::cout, line);
  std::cout << std::flush;
}

int runSession(const Options& options) { return runSession(options, {}); }

int runSession(const Options& options, const std::vector<RunExtension>& extensions,
               const RunHooks& runHooks) {
  hooks = runHooks;
  std::string name = kDefaultName, credentialFile;
  const auto& a = options.arguments;
  // Arguments are taken in pairs and refused before the library is touched. With "--name x
  // --credential-file", i is 2 on the second round and i + 1 equals the size 3, so the usage is
  // printed.
  for (size_t i = 0; i < a.size(); i += 2) {
    if (i + 1 >= a.size() || (a[i] != "--name" && a[i] != "--credential-file")) {
      std::cerr << "usage: trellis-host [options] run [--name NAME] [--credential-file FILE]\n";
      return 2;
    }
    (a[i] == "--name" ? name : credentialFile) = a[i + 1];
  }
  // Never destroyed: the callbacks may still run while the process exits.
  static Session* const session = new Session(credentialFile);
  // These calls take no library lock, since the pump's thread does not exist yet. A record
  // reported before start() stays counted, and the pump handles it as soon as it runs.
  trellis_setNetServiceCallbacks(session->callbacks());
  initLibrary(name, options.root);
  openStore(options);
  syncPump().start();
  printLine("ready");

  for (std::string line; std::getline(std::cin, line);) {
    const std::vector<std::string> words = splitWords(line, WordQuotes::Keep);
    if (words.empty() || words[0][0] == '#') continue;
    if (words[0] == "quit") break;
    runLine(*session, options, extensions, words);
  }
  // Waits for a sync call in progress and the printing of its results. Records still outstanding
  // are left unhandled, since the pump checks for stopping before it looks at the count.
  syncPump().stop();
  return 0;
}

}  // namespace trellishost
