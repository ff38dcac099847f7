/*
 * Reads what a device process did from outside it: through the log it writes and through its
 * entries under /proc. Marking the log before a step and reading it afterwards gives that step's
 * events, out of which syncOf picks the traced syncs. Thread times are running totals, so a
 * period's cost is the difference between two readings.
 */
#include "bench/e2e/device_log.h"

#include <filesystem>
#include <fstream>

#include "bench/e2e/support.h"
#include "foundation/words.h"

using namespace trellis::foundation;

namespace fs = std::filesystem;

namespace e2e {

void DeviceLog::mark() {
  std::error_code error;
  offset_ = static_cast<int64_t>(fs::file_size(path_, error));
  // On an error file_size returns -1, so a log that does not exist yet is read from its start.
  if (error) offset_ = 0;
}

std::vector<LogEvent> DeviceLog::since() const {
  std::vector<LogEvent> events;
  std::ifstream in(path_, std::ios::binary);
  in.seekg(offset_);
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find(' ');
    // In "123 T text" the first space is at 3, the level at 4, the next space at 5 and the text
    // from 6.
    if (first == std::string::npos || first + 2 >= line.size() || line[first + 2] != ' ') continue;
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

std::optional<SyncEvent> syncOf(const LogEvent& event) {
  if (event.level != 'T' || event.text.rfind("sync ", 0) != 0) return std::nullopt;
  const std::vector<std::string> w = splitWords(event.text);
  if (w.size() < 7) return std::nullopt;
  return SyncEvent{w[2], std::stoll(w[3]), w[6]};
}

std::map<std::string, ThreadTimes> threadTimes(pid_t pid) {
  std::map<std::string, ThreadTimes> times;
  std::error_code error;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  // With the error code, a process that is already gone gives an empty map, not an exception.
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
    // The thread's name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last one: rest[0] is field 3.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      const std::vector<std::string> rest = splitWords(stat.substr(close + 2));
      if (rest.size() > 7) t.faults = std::stoll(rest[7]);  // minflt, field 10
    }
    times[tid] = t;
  }
  return times;
}

void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

double peakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The kernel gives kB and stod stops at the unit: 204800 kB comes out as 200.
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

}  // namespace e2e
