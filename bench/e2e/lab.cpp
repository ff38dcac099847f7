/*
 * Runs the lab script and the device programs as child processes and talks to them line by line
 * over pipes. Starting the lab blocks until the script has printed its names, and a device is then
 * started in the namespace of one of those hosts. A device's reader thread moves its output into a
 * queue under a mutex and wakes await(), which takes out the line it wants and leaves the others.
 * Closing a child's input is the request to end, so finish() and stop() close it first and wait
 * for the process afterwards.
 */
#include "bench/e2e/lab.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/e2e/support.h"
#include "foundation/words.h"

using namespace trellis::foundation;

namespace fs = std::filesystem;

namespace e2e {

namespace {

// Allocated once and never freed, so fail() can still read the list while static objects are being
// destroyed.
std::vector<std::string>& logDirectories() {
  static auto* const directories = new std::vector<std::string>;
  return *directories;
}

// A device's lines that nothing waits for, dropped as they come: one per
// file received, one per metadata change.
bool isDropped(const std::string& line) {
  return line.rfind("finished ", 0) == 0 || line == "METADATA";
}

// Runs only in a forked child. When the program cannot be started it leaves with _exit, because
// exit would run the parent's exit handlers and flush its copied stdio buffers a second time.
[[noreturn]] void execute(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace

void setLogDirectories(std::vector<std::string> directories) {
  logDirectories() = std::move(directories);
}

void fail(const std::string& message) {
  std::fprintf(stderr, "e2e_bench: %s\n", message.c_str());
  for (const std::string& directory : logDirectories()) {
    // With an error code, a directory that cannot be opened gives an empty loop instead of an
    // exception, so the message above is still followed by the other logs.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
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
  }
  std::exit(1);
}

// --- HeldLab

bool HeldLab::start(const std::string& keepLogs) {
  int in[2], out[2];
  // Both ends close on exec; only the copies dup2 makes stay open in the script. A stray copy of a
  // write end would keep its reader from ever seeing the end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv = {"bash", TRELLIS_E2E_HELD_LAB, "2", "--servers"};
  if (!keepLogs.empty()) argv.insert(argv.end(), {"--logs", keepLogs});
  pid_ = ::fork();
  if (pid_ == 0) {
    // A group of its own: a terminal's INT reaches this program, which
    // stops its devices before it lets the lab go.
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::setenv("LAB_AUTH_HOST", TRELLIS_E2E_AUTH_HOST, 1);
    ::setenv("LAB_AUTH_SERVER", TRELLIS_E2E_AUTH_SERVER, 1);
    ::setenv("LAB_RELAY_SERVER", TRELLIS_E2E_RELAY_SERVER, 1);
    execute(argv);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  // Its names, up to "ready"; the end of its output first means it failed.
  std::string text = "\n";
  char buffer[1024];
  // The text begins with a newline, so "ready" matches as a whole line even when it comes first. A
  // "ready" split over two reads is found once its second half is appended.
  while (text.find("\nready\n") == std::string::npos) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "host h1 NS ADDR" has four words and becomes hosts_["h1"] = {NS, ADDR}; lines of other
    // shapes are skipped.
    const std::vector<std::string> w = splitWords(line);
    if (w.size() == 3 && w[0] == "lab") {
      id_ = w[1];
      logDirectory_ = w[2];
    } else if (w.size() == 4 && w[0] == "host") {
      hosts_[w[1]] = {w[2], w[3]};
    }
  }
  return text.find("\nready\n") != std::string::npos && !id_.empty() && hosts_.count("h1") &&
         hosts_.count("h2") && hosts_.count("server");
}

bool HeldLab::finish() {
  // Also makes a second call harmless: the destructor calls finish() again after an explicit one,
  // and pid_ is -1 by then.
  if (pid_ <= 0) return true;
  ::close(input_);
  input_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- Device

Device::Device(std::string name, const LabHost& host, const std::vector<std::string>& argv,
               const std::string& log)
    : name_(std::move(name)) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("no pipes for " + name_);
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(logFd, 2);
    // "ip netns exec" replaces itself with the command, so pid_ is the device's own process and
    // the signals of stop() reach it.
    std::vector<std::string> full = {"ip", "netns", "exec", host.ns};
    full.insert(full.end(), argv.begin(), argv.end());
    execute(full);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(logFd);
  in_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { readLines(fd); });
}

Device::~Device() {
  stop();
  // The join comes after stop(), since the reader returns only when the device's end of the output
  // pipe is closed.
  if (reader_.joinable()) reader_.join();
}

void Device::readLines(int fd) {
  std::string partial;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    partial.append(buffer, static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes out the whole lines and keeps the rest for the next read: "ab\ncd" queues "ab" and
    // leaves "cd" in partial.
    size_t begin = 0;
    for (size_t end; (end = partial.find('\n', begin)) != std::string::npos; begin = end + 1) {
      std::string line = partial.substr(begin, end - begin);
      if (!isDropped(line)) lines_.push_back(std::move(line));
    }
    partial.erase(0, begin);
    arrived_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  arrived_.notify_all();
}

void Device::send(const std::string& line) {
  const std::string text = line + "\n";
  if (in_ < 0 || !writeAll(in_, text.data(), text.size())) fail(name_ + " no longer reads");
}

namespace {

// Matches whole words: the head "added" fits "added" and "added 7" but not "addedx".
bool startsWith(const std::string& line, const std::string& head) {
  return line.rfind(head, 0) == 0 && (line.size() == head.size() || line[head.size()] == ' ');
}

}  // namespace

void Device::discard(const std::string& head) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(lines_, [&](const std::string& line) { return startsWith(line, head); });
}

std::vector<std::string> Device::await(const std::string& head, double seconds) {
  // Fixed once, so lines that match nothing cannot lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The queue is searched, oldest first, before ended_ and the deadline are looked at, so a line
    // that arrived before the device ended is still returned.
    for (auto line = lines_.begin(); line != lines_.end(); ++line) {
      if (line->rfind("error ", 0) == 0) fail(name_ + ": " + *line);
      if (startsWith(*line, head)) {
        std::vector<std::string> words = splitWords(*line);
        lines_.erase(line);
        return words;
      }
    }
    if (ended_) {
      lock.unlock();
      fail(name_ + " ended before a '" + head + "' line");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      fail(name_ + ": no '" + head + "' line in time");
    }
    arrived_.wait_until(lock, deadline);
  }
}

void Device::stop() {
  if (in_ < 0) return;
  ::close(in_);
  in_ = -1;
  // Signal 0 stands for sending nothing. Each pass polls 100 times at 50 ms, so the device gets
  // about 5 seconds to end by itself, 5 more after TERM and 5 after KILL.
  for (int signal : {0, SIGTERM, SIGKILL}) {
    if (signal != 0) ::kill(pid_, signal);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace e2e
