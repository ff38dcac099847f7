// The driver's side of the lab: tests/lab/held_lab.sh builds it (the
// namespaces, their hosts files, the test servers) and removes it when this
// program ends in any way; the devices are processes the driver starts in
// the lab's host namespaces and talks to over pipes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// One host of the lab as held_lab.sh names it.
struct LabHost {
  std::string ns, address;
};

// tests/lab/held_lab.sh run with two hosts and the servers, held while this
// object holds its input.
class HeldLab {
 public:
  HeldLab() = default;
  HeldLab(const HeldLab&) = delete;
  HeldLab& operator=(const HeldLab&) = delete;
  ~HeldLab() { finish(); }

  // Starts the script and reads its names; false when it ended first (it
  // said why on standard error). `keepLogs`, when not "", gets the servers'
  // logs at the end.
  bool start(const std::string& keepLogs);
  // The end of the script's input: the servers are stopped and the lab
  // removed. True when the script says all of it went well.
  bool finish();
  // The script's input, which a child process must close after fork().
  int inputFd() const { return input_; }

  const std::string& id() const { return id_; }
  // Where the servers' logs are while the lab stands.
  const std::string& logDirectory() const { return logDirectory_; }
  // h1, h2 and server.
  const LabHost& host(const std::string& name) const { return hosts_.at(name); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string id_, logDirectory_;
  std::map<std::string, LabHost> hosts_;
};

// A device: the device program in a host namespace of the lab, its standard
// input a pipe of ours, its standard output read line by line by a thread of
// ours, its standard error its log.
class Device {
 public:
  Device(std::string name, const LabHost& host, const std::vector<std::string>& argv,
         const std::string& log);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  void send(const std::string& line);
  // The words of the first line, new or kept from before, that is `head` or
  // starts with `head` and a blank; other lines are kept. An "error" line
  // fails the run, as does no such line in time.
  std::vector<std::string> await(const std::string& head, double seconds);
  // Forgets the kept lines that `head` would match.
  void discard(const std::string& head);
  // Closes its input and waits for its end; then TERM, then KILL.
  void stop();

 private:
  void readLines(int fd);

  std::string name_;
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// Ends the run: the message, the last lines of each log in the directories,
// exit status 1.
[[noreturn]] void fail(const std::string& message);
// Where fail() looks.
void setLogDirectories(std::vector<std::string> directories);

}  // namespace e2e
