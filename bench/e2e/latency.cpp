// P3: one 4 KiB file added while both devices are idle, beside the 4 KiB
// round trip between the namespaces, with the median round's timeline from
// the traced records, calls and syncs of both devices.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "bench/e2e/driver.h"
#include "bench/e2e/machine.h"

namespace e2e {

namespace {

constexpr double kP3Goal = 5;  // milliseconds
constexpr int kRoundTrips = 100;
constexpr int kEchoPort = 40002;

// Every step of a round, in time order, with the time since the previous
// step and what that time was: a sync (a sync's line is written when it
// ends, so the time before it up to its duration), a message or a file
// reaching the other device (a record queued there, or its network thread
// receiving), or work on one device.
void printTimeline(const std::vector<LogEvent>& timeline, int round) {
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
    std::printf("   %9.3f %8.3f  %-8s %c: %s\n", (event.ns - start) / 1e6, gap, spent, event.device,
                text.c_str());
    previous = event.ns;
    previousDevice = event.device;
  }
  const double total = (timeline.back().ns - start) / 1e6;
  std::printf(
      "   %.3f ms in all: %.3f ms in %d syncs, %.3f ms in %d messages between the devices "
      "(network and wake-ups), %.3f ms of work on the devices\n",
      total, syncMs, syncs, messageMs, messages, workMs);
}

}  // namespace

bool Driver::partThree() {
  std::printf("P3: one 4 KiB file added while both devices are idle (milliseconds)\n");
  std::printf("%-5s %5s %12s %12s %8s | %6s %9s\n", "round", "load", "4 KiB RTT", "library",
              "ratio", "syncs", "sync ms");
  std::vector<double> latencies, ratios;
  std::vector<std::vector<LogEvent>> timelines;
  DeviceLog logA('A', logs_ + "/a.log"), logB('B', logs_ + "/b.log");
  setTracing(true);
  for (int round = 1; round <= settings_.latencyRounds; ++round) {
    freshRoots();
    b_->send("echo " + address("h2") + " " + std::to_string(kEchoPort));
    b_->await("listening", 10);
    a_->send("rtt " + address("h2") + " " + std::to_string(kEchoPort) + " " +
             std::to_string(kRoundTrips));
    const double rtt = number(a_->await("rtt", 60), 1) / 1e6;
    const std::string path = round_ + "/stage/small.bin";
    makeFile(path, kSmallFile);
    waitIdle();
    b_->send("expect 1");
    b_->await("expecting", 10);
    const double load = loadOneMinute();
    logA.mark();
    logB.mark();
    a_->send("timed-add " + path);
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

}  // namespace e2e
