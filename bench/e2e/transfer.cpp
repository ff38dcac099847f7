// P1 (one large file) and P2 (many small files) from A to B, each round
// beside what the network, one core and the disk allow.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "bench/e2e/driver.h"
#include "bench/e2e/machine.h"

namespace e2e {

namespace {

// The goals.
constexpr double kP1MedianGoal = 0.85;  // of the limit, in the median round
constexpr double kP1RoundGoal = 0.75;   // of the limit, in every quiet round
constexpr double kQuietLoad = 4;        // a round is quiet below this load at its start
constexpr double kP1PeakGoalMiB = 16;
constexpr double kP2Goal = 1500;      // files per second
constexpr double kP2FloorGoal = 1.5;  // times B's per-file completion floor
constexpr double kP2PeakGoalMiB = 36;

// A command run beside a round (--profile), stopped with SIGINT.
class Profiler {
 public:
  // An empty command starts nothing and leaves pid_ at -1, as a failed fork does; the destructor
  // then returns at once.
  Profiler(std::string command, pid_t pid, int round) {
    if (command.empty()) return;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{pid}", std::to_string(pid)},
          {"{round}", std::to_string(round)}}) {
      // Searching from the start again each time ends because the values are plain digits and
      // cannot bring a placeholder back.
      for (size_t at; (at = command.find(key)) != std::string::npos;) {
        command.replace(at, key.size(), value);
      }
    }
    pid_ = ::fork();
    // The child leads its own process group, so the destructor's kill(-pid_) reaches the shell and
    // what it started, and not the benchmark.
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
  // A copy would signal and reap the same process a second time.
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

 private:
  pid_t pid_ = -1;
};

// What the traced syncs of a P2 round say; returns the library's rate as a
// share of the bound the network thread's per-file sync sets.
double printWhereTheTimeGoes(const std::vector<LogEvent>& a, const std::vector<LogEvent>& b,
                             int count, double filesPerSecond, double start, double end) {
  int64_t copySyncs = 0, copyUs = 0, journalSyncs = 0, otherSyncsB = 0, otherUsB = 0;
  int64_t syncsA = 0, syncUsA = 0, queuedB = 0;
  std::map<std::string, int64_t> busyUsByThread;
  int64_t firstCopy = 0, lastCopy = 0;
  for (const LogEvent& event : b) {
    if (event.ns < start || event.ns > end) continue;
    if (event.level == 'T' && event.text == "record queued") ++queuedB;
    const std::optional<SyncEvent> sync = syncOf(event);
    if (!sync) continue;
    // rfind at position 0 is a starts-with test: syncs under incoming/ count as B's received
    // copies, the others go into the otherSyncsB totals.
    if (sync->file.rfind("incoming/", 0) == 0) {
      if (copySyncs == 0) firstCopy = event.ns;
      lastCopy = event.ns;
      ++copySyncs;
      copyUs += sync->us;
    } else {
      // The size check keeps size() - 16 from wrapping on short names; 16 is the length of the
      // suffix. Journal syncs are counted here and again among the other syncs.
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
  // 10,000 syncs taking 1,000,000 us average 0.1 ms, so one thread syncing each copy in turn can
  // do at most 1,000 / 0.1 = 10,000 files/s; a transfer at 2,500 files/s then returns 0.25. With
  // no copy syncs the bound is 0 and so is the result, which avoids dividing by zero.
  const double copyAverageMs = copySyncs > 0 ? copyUs / 1e3 / copySyncs : 0;
  const double bound = copyAverageMs > 0 ? 1e3 / copyAverageMs : 0;
  // Two journal syncs are taken as one group: 100 of them make 50 groups, or 200 files each for
  // 10,000 files.
  const double groups = journalSyncs / 2.0;
  std::printf(
      "      B: %lld received copies synced, %.3f ms each (at most %.0f files/s on its network "
      "thread: the library at %.0f%%); %.0f groups of %.1f files on average, %.2f other syncs "
      "per file taking %.3f ms; %lld records queued\n",
      static_cast<long long>(copySyncs), copyAverageMs, bound,
      bound > 0 ? 100 * filesPerSecond / bound : 0, groups, groups > 0 ? count / groups : 0,
      static_cast<double>(otherSyncsB) / count, otherSyncsB > 0 ? otherUsB / 1e3 / otherSyncsB : 0,
      static_cast<long long>(queuedB));
  // The rate in between counts the gaps and not the copies: 5 copies over 2 s give 4 / 2 = 2
  // files/s. A single copy has no gap and prints 0.
  std::printf(
      "      the first copy synced %.0f ms after the start, the last %.0f ms before the end: "
      "%.0f files/s in between\n",
      (firstCopy - start) / 1e6, (end - lastCopy) / 1e6,
      lastCopy > firstCopy ? (copySyncs - 1) / ((lastCopy - firstCopy) / 1e9) : 0);
  std::printf("      A: %.2f syncs per file taking %.3f ms; time in syncs per thread of B:",
              static_cast<double>(syncsA) / count, syncsA > 0 ? syncUsA / 1e3 / syncsA : 0);
  // Threads can sync at the same time, so these shares of the window may add up to more than 100%.
  for (const auto& [tid, us] : busyUsByThread) {
    std::printf(" %s %.0f%%", tid.c_str(), 100 * us / 1e3 / ((end - start) / 1e6));
  }
  std::printf("\n");
  return bound > 0 ? filesPerSecond / bound : 0;
}

}  // namespace

// Each round first measures raw TCP, sealing and disk, then times one transfer and sets it against
// the slowest of the three. Missed goals only show in the printed verdicts and the result; a file
// that is not added or that arrives different goes to fail.
bool Driver::partOne() {
  const double mb = static_cast<double>(settings_.bigFile) / 1e6;
  std::printf("P1: one file of %lld MiB from A to B (MB/s, 10^6 bytes per second)\n",
              static_cast<long long>(settings_.bigFile / kMiB));
  std::printf("%-5s %5s %9s %9s %9s %9s | %9s %8s %8s | %9s %9s  %s\n", "round", "load", "raw TCP",
              "seal", "disk", "limit", "library", "of limit", "/raw TCP", "A peak", "B peak",
              "B's copy");
  std::vector<double> ratios, rates, rawRatios, peaks;
  bool everyQuietRound = true;
  for (int round = 1; round <= settings_.rounds; ++round) {
    freshRoots();
    const double raw = rawTcp();
    const double seal = sealRate(kGiB);
    const double disk = diskRate(round_ + "/b", kGiB);
    // With raw 1,100, seal 900 and disk 700 MB/s the limit is 700; a transfer at 560 MB/s is then
    // 0.8 of it, enough for a quiet round but short of the median goal.
    const double limit = std::min({raw, seal, disk});
    const std::string path = round_ + "/stage/big.bin";
    const std::string sha = makeFile(path, settings_.bigFile);
    waitIdle();
    // Reset after the staging and the rate measurements, so that the peaks cover the transfer
    // only.
    resetPeak(a_->pid());
    resetPeak(b_->pid());
    // B confirms that it is counting before A adds, so an early arrival cannot slip past.
    b_->send("expect 1");
    b_->await("expecting", 10);
    std::optional<Profiler> profiler;
    if (!settings_.profile.empty()) profiler.emplace(settings_.profile, b_->pid(), round);
    // Taken just before the transfer, since only a load below 4 here holds the round to
    // kP1RoundGoal; a busier round still enters the median.
    const double load = loadOneMinute();
    const auto threadsBeforeA = threadTimes(a_->pid()), threadsBefore = threadTimes(b_->pid());
    a_->send("timed-add " + path);
    const std::vector<std::string> added = a_->await("added", 300);
    if (added.at(1) == "none") fail("A could not add the file");
    const std::vector<std::string> arrived = b_->await("arrived", 900);
    const auto threadsAfterA = threadTimes(a_->pid()), threadsAfter = threadTimes(b_->pid());
    // Ends the profile before the hash; the peaks too are read first, so hashing shows in neither.
    profiler.reset();
    // Both stamps come from the devices on the shared monotonic clock, so the time their reply
    // lines take to reach the driver is not counted.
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
    printBusiestThreads(threadsBeforeA, threadsAfterA, seconds, "A");
    printBusiestThreads(threadsBefore, threadsAfter, seconds, "B");
    std::fflush(stdout);
    if (!same) fail("B's copy differs from A's file");
  }
  const Spread ratio = spread(ratios), rate = spread(rates), raw = spread(rawRatios);
  // Needs at least one round: with none, the vector is empty and there is no element to read.
  const double peak = *std::max_element(peaks.begin(), peaks.end());
  const bool medianOk = ratio.median >= kP1MedianGoal;
  const bool ok = medianOk && everyQuietRound && peak <= kP1PeakGoalMiB;
  std::printf(
      "P1 median round: %.1f MB/s, %.1f%% of its limit (goal: %.0f%% or more) %s; "
      "of limit min %.1f%%, max %.1f%%; MB/s min %.1f, max %.1f\n",
      rate.median, 100 * ratio.median, 100 * kP1MedianGoal, verdict(medianOk), 100 * ratio.min,
      100 * ratio.max, rate.min, rate.max);
  std::printf("   every round that started at a load below %.0f: %.0f%% of its limit or more %s\n",
              kQuietLoad, 100 * kP1RoundGoal, verdict(everyQuietRound));
  std::printf("   ratio to raw TCP: median %.2f, min %.2f, max %.2f\n", raw.median, raw.min,
              raw.max);
  std::printf("   peak RSS of A and B: at most %.1f MiB (goal: %.0f MiB or less each) %s\n\n", peak,
              kP1PeakGoalMiB, verdict(peak <= kP1PeakGoalMiB));
  std::fflush(stdout);
  return ok;
}

// Follows partOne with many files instead of one: B's per-file completion floor takes the place of
// the seal and disk rates, both devices trace their syncs, and the copies are checked by one
// digest over all of them.
bool Driver::partTwo() {
  const int count = settings_.smallFiles;
  const double mb = static_cast<double>(count) * kSmallFile / 1e6;
  std::printf("P2: %d files of 4 KiB with distinct names from A to B\n", count);
  std::printf("%-5s %5s %9s %9s | %9s %9s %8s %8s | %9s %9s  %s\n", "round", "load", "raw MB/s",
              "floor f/s", "files/s", "MB/s", "of floor", "/raw TCP", "A peak", "B peak",
              "B's copies");
  std::vector<double> rates, floorRatios, rawRatios, boundRatios, peaks;
  DeviceLog logA('A', logs_ + "/a.log"), logB('B', logs_ + "/b.log");
  setTracing(true);
  for (int round = 1; round <= settings_.rounds; ++round) {
    freshRoots();
    previousHasManyFiles_ = true;
    const double raw = rawTcp();
    const double floor = completionFloor(round_ + "/b", count);
    const std::string stage = round_ + "/stage/small";
    // The 5 is the number of digits in the staged names and has to match the 5 in the
    // timed-add-files command, or A would look for names that do not exist.
    const std::string digest = makeFiles(stage, count, kSmallFile, 5);
    waitIdle();
    resetPeak(a_->pid());
    resetPeak(b_->pid());
    b_->send("expect " + std::to_string(count));
    b_->await("expecting", 10);
    const double load = loadOneMinute();
    // From here since() returns only this round's lines; earlier rounds share the same log files.
    logA.mark();
    logB.mark();
    std::optional<Profiler> profiler;
    // Numbers from 101 keep output named by {round} apart from that of P1's first rounds.
    if (!settings_.profile.empty()) profiler.emplace(settings_.profile, b_->pid(), 100 + round);
    const auto threadsA = threadTimes(a_->pid()), threadsB = threadTimes(b_->pid());
    // The last two numbers are the total and the files per call; equal, they make it a single
    // call.
    a_->send("timed-add-files " + stage + " 5 " + std::to_string(count) + " " +
             std::to_string(count));
    const std::vector<std::string> added = a_->await("added", 600);
    // B waits for exactly count arrivals, so a short add is caught here and not by a wait of up to
    // 1,800 s.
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
  // Both rate goals must hold: where B's floor is 1,200 files/s, 1.5 times it asks for 1,800, and
  // 1,500 files/s is not enough.
  const bool rateOk = rate.median >= kP2Goal, floorOk = floor.median >= kP2FloorGoal;
  // The ratios to raw TCP and to the sync bound are printed for information and do not decide the
  // result.
  const bool ok = rateOk && floorOk && peak <= kP2PeakGoalMiB;
  std::printf("P2 median round: %.0f files/s (goal: %.0f or more) %s; min %.0f, max %.0f files/s\n",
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
  std::printf("   peak RSS of A and B: at most %.1f MiB (goal: %.0f MiB or less each) %s\n\n", peak,
              kP2PeakGoalMiB, verdict(peak <= kP2PeakGoalMiB));
  std::fflush(stdout);
  return ok;
}

}  // namespace e2e
