// What the driver reads back of a device: its stamped log (the library's
// lines and, while tracing, the records queued, trellis_continueSync
// returning and every sync), its threads' times and its peak memory; and
// the machine's load.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// One stamped line of a device's log: "NS LEVEL TEXT".
struct LogEvent {
  int64_t ns = 0;
  char device = '?';
  char level = '?';
  std::string text;
};

// A device's log, read from a mark on.
class DeviceLog {
 public:
  DeviceLog(char device, std::string path) : device_(device), path_(std::move(path)) {}
  // From here on.
  void mark();
  // The stamped lines written since the mark; other lines are passed over.
  std::vector<LogEvent> since() const;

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
std::optional<SyncEvent> syncOf(const LogEvent& event);

// What each thread of a process did, by thread id: time on a CPU and
// waiting for one (schedstat, nanoseconds) and minor page faults.
struct ThreadTimes {
  int64_t onCpu = 0, waiting = 0, faults = 0;
};
std::map<std::string, ThreadTimes> threadTimes(pid_t pid);

// The peak RSS (VmHWM) of a process, reset through clear_refs.
void resetPeak(pid_t pid);
double peakMiB(pid_t pid);

// The load averages ("1.00 2.00 3.00"), and the first of them.
std::string loadAverage();
double loadOneMinute();

}  // namespace e2e
