// P7: A adds N one-byte files, B (automatic downloads off) lists them all;
// then A labels all N in one call and B gets the label on every one; last,
// A signs out while pages are queued.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/e2e/driver.h"
#include "bench/e2e/machine.h"

namespace e2e {

namespace {

constexpr double kPeakGoalMiB = 128;  // each device, adding in calls
constexpr double kSignoutGoalSeconds = 5;

}  // namespace

// Each size runs on fresh roots in two timed phases, adding and then labelling, with the peaks
// reset before each; the sign-out is timed once, after the last size. A missed goal only clears
// allOk, so the remaining sizes still run and print. True needs every size within its goals and
// the sign-out in time.
bool Driver::partSeven() {
  struct Size {
    int files;
    int perCall;
  };
  // The quick list adds 20,000 files in 10 calls and 40,000 in one. The last entry is also the
  // size the sign-out step labels again, so reordering the list changes how much is queued then.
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
  // Stays -1 when the sign-out step is never reached, which the lower bound in signoutOk turns
  // into a missed goal.
  double signoutSeconds = -1;
  for (size_t index = 0; index < sizes.size(); ++index) {
    const Size size = sizes[index];
    freshRoots(0);
    const std::string stage = round_ + "/stage/ones";
    const std::string rootB = round_ + "/b";
    makeOnes(stage, size.files);
    // Staging and the SQLite measurement come before the byte count and the peak resets, so
    // neither shows in the wire or memory figures.
    const double rawRate = sqliteRate(round_ + "/raw", size.files);
    waitIdle();
    const double wireBefore = static_cast<double>(netBytes(b_->pid()));
    resetPeak(a_->pid());
    resetPeak(b_->pid());
    a_->send("timed-add-files " + stage + " 7 " + std::to_string(size.files) + " " +
             std::to_string(size.perCall));
    const std::vector<std::string> added = a_->await("added", 7200);
    const double first = number(added, 2), last = number(added, 3);
    const double inCalls = number(added, 4) / 1e9, arrayBytes = number(added, 5);
    const Counted listed =
        waitForRows(rootB, "SELECT COUNT(*) FROM files WHERE state IN (2, 3)", size.files, 3600);
    // Without a full count and a positive stamp the two times below become -1, and the table
    // prints 0 for N/total.
    const bool allListed = listed.rows >= size.files && listed.ns > 0;
    const double lag = allListed ? (static_cast<double>(listed.ns) - last) / 1e9 : -1;
    const double sinceFirst = allListed ? (static_cast<double>(listed.ns) - first) / 1e9 : -1;
    b_->send("merged");
    const double rowsReceived = number(b_->await("merged", 10), 1);
    const double peakA = peakMiB(a_->pid()), peakB = peakMiB(b_->pid());

    resetPeak(a_->pid());
    resetPeak(b_->pid());
    a_->send("timed-label-all " + stage + " Tag/p7");
    const std::vector<std::string> labelled = a_->await("labelled", 3600);
    const Counted carried = waitForRows(
        rootB, "SELECT COUNT(*) FROM filelabels WHERE label = 'Tag/p7'", size.files, 3600);
    const bool allLabelled = carried.rows >= size.files && carried.ns > 0;
    const double labelLag =
        allLabelled ? (static_cast<double>(carried.ns) - number(labelled, 2)) / 1e9 : -1;
    b_->send("merged");
    // The count runs on from the adding phase: 100,000 and then 205,000 in all means 105,000 label
    // rows, within the 1.1 x 100,000 = 110,000 allowed.
    const double labelRows = number(b_->await("merged", 10), 1) - rowsReceived;
    // wireBefore was taken before the first add, so this covers both phases, unlike the peaks.
    const double wire = (static_cast<double>(netBytes(b_->pid())) - wireBefore) / kMiB;
    const double labelPeakA = peakMiB(a_->pid()), labelPeakB = peakMiB(b_->pid());

    // For N = 100,000 and a raw rate of 200,000 rows/s this is 100,000 / 100,000 = 1 s.
    const double lagGoal = size.files / (0.5 * rawRate);
    const bool calls = size.perCall < size.files;
    // A lag of -1 would pass lag <= lagGoal, so allListed has to be tested on its own. The memory
    // goal counts only when the files went in over several calls; a single call returns one array
    // for all N, whose size is printed beside the peak instead.
    const bool ok = allListed && allLabelled && rowsReceived <= 1.1 * size.files &&
                    labelRows <= 1.1 * size.files && lag <= lagGoal &&
                    (!calls || (peakA <= kPeakGoalMiB && peakB <= kPeakGoalMiB));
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
      std::printf("; peak RSS <= %.0f MiB each while adding\n", kPeakGoalMiB);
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
      a_->send("timed-label-all " + stage + " Tag/p7-again");
      a_->await("labelled", 3600);
      // One row is enough to show that B has begun; waiting for all N would leave nothing queued
      // for the sign-out to meet.
      waitForRows(rootB, "SELECT COUNT(*) FROM filelabels WHERE label = 'Tag/p7-again'", 1, 600);
      a_->send("timed-signout");
      signoutSeconds = number(a_->await("signedout", 60), 1) / 1e9;
    }
  }
  const bool signoutOk = signoutSeconds >= 0 && signoutSeconds <= kSignoutGoalSeconds;
  std::printf(
      "P7 trellis_signout on A while pages are queued: %.3f s (goal: %.0f s or less) %s\n\n",
      signoutSeconds, kSignoutGoalSeconds, verdict(signoutOk));
  std::fflush(stdout);
  return allOk && signoutOk;
}

}  // namespace e2e
