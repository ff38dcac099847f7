// Crash injection: each content operation of scenarios.h (those behind the
// content exports, a merge and the completion of a download) runs in a child
// process that kills itself with SIGKILL right before a randomly chosen
// change on disk (kill_points.h). The next trellis_configure, sometimes
// itself killed once first, must then leave the store exactly as it was
// before the operation or exactly as the operation leaves it when not
// killed, with every invariant of store_state.h holding; a change check must
// find what it finds in that state (nothing, for every fixture but the one
// with an edit made on disk); and an operation that was undone, run again,
// must leave what it leaves when never killed.
//
// usage: crash_harness [--kills N] [--seed S] [--scenario NAME] [--kill I]
//                      [--keep DIR]
// N kills per scenario (default 3); S seeds the kill points (default: from
// the clock, printed); --kill I runs only kill I of each scenario, to replay
// a failure; --keep keeps the stores of failed kills below DIR. Exit status
// 0 when every check held, 1 otherwise.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "api/trellis.h"
#include "crash/child_process.h"
#include "crash/kill_points.h"
#include "crash/scenarios.h"
#include "crash/store_state.h"
#include "foundation/clock.h"
#include "support/platform_override.h"

namespace fs = std::filesystem;
using namespace crash;

namespace {

uint32_t fixedNow = kRunSeconds;

// How far from a COMMIT a kill aimed at it lands, in steps.
constexpr int64_t kNearCommit = 6;
uint32_t fixedClock() { return fixedNow; }

struct Options {
  int kills = 3;
  uint64_t seed = 0;
  bool seeded = false;
  std::string scenario;
  int onlyKill = -1;
  std::string keep;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--kills" && hasValue) {
      options.kills = std::atoi(argv[++i]);
    } else if (arg == "--seed" && hasValue) {
      options.seed = std::strtoull(argv[++i], nullptr, 10);
      options.seeded = true;
    } else if (arg == "--scenario" && hasValue) {
      options.scenario = argv[++i];
    } else if (arg == "--kill" && hasValue) {
      options.onlyKill = std::atoi(argv[++i]);
    } else if (arg == "--keep" && hasValue) {
      options.keep = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: crash_harness [--kills N] [--seed S] [--scenario NAME] [--kill I] "
                   "[--keep DIR]\n");
      std::exit(2);
    }
  }
  if (!options.seeded) options.seed = static_cast<uint64_t>(std::time(nullptr));
  return options;
}

// The wall clock of every process of a scenario stands still, so an
// operation run twice writes the same stamps.
void useClock(uint32_t seconds) {
  fixedNow = seconds;
  // Installed once, for the rest of the process.
  static ClockOverride* const clock = new ClockOverride(fixedClock, nullptr);
  (void)clock;
}

// trellis_configure in a child: counts its steps (killAt 0) or dies before
// step killAt. Reports the steps counted when it ran through.
ChildOutcome recover(const std::string& root, const StoreRules& rules, int64_t killAt) {
  return runInChild([&](const auto& report) {
    useClock(kRunSeconds);
    installKillPoints();
    armKillPoints(killAt);
    configureStore(root, rules);
    report(disarmKillPoints());
    return 0;
  });
}

// The operation in a child: counts its steps (killAt 0) or dies before step
// killAt. Reports the steps counted when it ran through, then the steps at
// which its transactions committed.
ChildOutcome runOperation(const Scenario& scenario, const std::string& root, int64_t killAt) {
  return runInChild([&](const auto& report) {
    useClock(kRunSeconds);
    installKillPoints();
    configureStore(root, scenario.rules);
    const std::function<void()> operation = scenario.prepare(root);
    armKillPoints(killAt);
    operation();
    report(disarmKillPoints());
    for (const int64_t step : commitSteps()) report(step);
    return 0;
  });
}

// A change check over every row, in a child: exit 1 when it changed
// something, 0 when not.
bool changeCheckFinds(const std::string& root, const StoreRules& rules) {
  const ChildOutcome outcome = runInChild([&](const auto&) {
    useClock(kRunSeconds);
    configureStore(root, rules);
    return trellis_checkIfExternallyModified(0, nullptr) ? 1 : 0;
  });
  return outcome.exitCode == 1;
}

// One reference state: its description, its invariants and what a change
// check finds there (on a copy, which the check may change).
struct Reference {
  std::vector<std::string> lines;
  bool changeCheckFinds = false;
};

Reference makeReference(const std::string& root, const std::string& scratch,
                        const Scenario& scenario, const std::set<std::string>& knownIds,
                        const char* what) {
  const StoreState state = readStoreState(root, kAccount);
  for (const std::string& fault : checkInvariants(state, kAccount, scenario.dropped)) {
    std::fprintf(stderr, "%s: the state %s breaks an invariant: %s\n", scenario.name.c_str(), what,
                 fault.c_str());
    std::exit(1);
  }
  Reference reference;
  reference.lines = describe(state, knownIds);
  fs::remove_all(scratch);
  copyTree(root, scratch);
  reference.changeCheckFinds = changeCheckFinds(scratch, scenario.rules);
  fs::remove_all(scratch);
  return reference;
}

struct Tally {
  int kills = 0;
  int rolledBack = 0;
  int committed = 0;
  int recoveryKills = 0;
  int failures = 0;
};

class ScenarioRun {
 public:
  ScenarioRun(const Scenario& scenario, const Options& options, const std::string& work)
      : scenario_(scenario), options_(options), work_(work + "/" + scenario.name) {}

  // False when the fixture or the operation cannot be run at all.
  bool calibrate() {
    const std::string fixture = work_ + "/fixture";
    fs::create_directories(fixture);
    const ChildOutcome built = runInChild([&](const auto&) {
      useClock(kBuildSeconds);
      configureStore(fixture, scenario_.rules);
      scenario_.build(fixture);
      return 0;
    });
    if (built.exitCode != 0) return complain("building the fixture failed");
    fixture_ = fixture;
    const StoreState before = readStoreState(fixture_, kAccount);
    knownIds_ = idsOf(before);
    before_ =
        makeReference(fixture_, work_ + "/check", scenario_, knownIds_, "before the operation");

    const std::string reference = work_ + "/reference";
    copyTree(fixture_, reference);
    const ChildOutcome ran = runOperation(scenario_, reference, 0);
    if (ran.exitCode != 0 || ran.values.empty() || ran.values[0] <= 0) {
      return complain("the operation did not run through");
    }
    steps_ = ran.values[0];
    commits_.assign(ran.values.begin() + 1, ran.values.end());
    if (recover(reference, scenario_.rules, 0).exitCode != 0) return complain("configure failed");
    after_ =
        makeReference(reference, work_ + "/check", scenario_, knownIds_, "the operation leaves");
    fs::remove_all(reference);
    if (after_.lines == before_.lines) return complain("the operation changes nothing");
    return true;
  }

  void kill(int index) {
    std::mt19937_64 random(options_.seed * 1'000'003u + std::hash<std::string>()(scenario_.name) +
                           static_cast<uint64_t>(index) * 7919u);
    // Half the kills anywhere; the other half close around a COMMIT, where
    // the window between the database and the files is narrowest.
    int64_t killAt = std::uniform_int_distribution<int64_t>(1, steps_)(random);
    if (!commits_.empty() && std::uniform_int_distribution<int>(0, 1)(random) == 1) {
      const int64_t commit =
          commits_[std::uniform_int_distribution<size_t>(0, commits_.size() - 1)(random)];
      killAt =
          std::uniform_int_distribution<int64_t>(std::max<int64_t>(1, commit - kNearCommit),
                                                 std::min(steps_, commit + kNearCommit))(random);
    }
    // One kill in three also cuts off the first recovery, at a step of its
    // own chosen the same way.
    const bool killRecovery = std::uniform_int_distribution<int>(0, 2)(random) == 0;
    const int64_t recoveryDraw = std::uniform_int_distribution<int64_t>(1, 1'000'000)(random);

    const std::string root = work_ + "/kill";
    fs::remove_all(root);
    copyTree(fixture_, root);
    ++tally_.kills;
    const ChildOutcome killed = runOperation(scenario_, root, killAt);
    int64_t recoveryKillAt = 0;
    if (killRecovery) {
      // How many steps this recovery takes, counted on a copy.
      const std::string counted = work_ + "/count";
      fs::remove_all(counted);
      copyTree(root, counted);
      const ChildOutcome count = recover(counted, scenario_.rules, 0);
      fs::remove_all(counted);
      const int64_t steps = count.values.empty() ? 0 : count.values[0];
      if (steps > 0) recoveryKillAt = 1 + recoveryDraw % steps;
    }
    const std::string what = formatRun(index, killAt, recoveryKillAt);
    if (!killed.killed) {
      fail(what, root,
           killed.exitCode == 0 ? "the operation ran through: its steps vary"
                                : "the operation failed");
      return;
    }
    if (recoveryKillAt > 0 && recover(root, scenario_.rules, recoveryKillAt).killed) {
      ++tally_.recoveryKills;
    }
    if (recover(root, scenario_.rules, 0).exitCode != 0) {
      fail(what, root, "trellis_configure did not return");
      return;
    }
    const StoreState state = readStoreState(root, kAccount);
    std::string faults;
    for (const std::string& fault : checkInvariants(state, kAccount, scenario_.dropped)) {
      faults += "  " + fault + "\n";
    }
    const std::vector<std::string> lines = describe(state, knownIds_);
    const Reference* matched = nullptr;
    if (lines == before_.lines) {
      matched = &before_;
      ++tally_.rolledBack;
    } else if (lines == after_.lines) {
      matched = &after_;
      ++tally_.committed;
    } else {
      faults += " neither as before the operation:\n" + diffLines(before_.lines, lines) +
                " nor as the operation leaves it:\n" + diffLines(after_.lines, lines);
    }
    if (matched != nullptr) {
      const bool found = changeCheckFinds(root, scenario_.rules);
      if (found != matched->changeCheckFinds) {
        faults += found ? "  the change check found something to change\n"
                        : "  the change check found nothing, unlike in the reference state\n";
      } else if (!found && describe(readStoreState(root, kAccount), knownIds_) != lines) {
        faults += "  the change check changed the store while reporting nothing\n";
      } else if (!found && matched == &before_) {
        // Nothing of the cut-off run may stand in the way of running it again.
        const ChildOutcome again = runOperation(scenario_, root, 0);
        const std::vector<std::string> rerun = describe(readStoreState(root, kAccount), knownIds_);
        if (again.exitCode != 0 || rerun != after_.lines) {
          faults +=
              "  run again, the operation leaves another state:\n" + diffLines(after_.lines, rerun);
        }
      }
    }
    if (!faults.empty()) {
      fail(what, root, faults);
      return;
    }
    fs::remove_all(root);
  }

  int steps() const { return static_cast<int>(steps_); }
  const Tally& tally() const { return tally_; }
  void cleanUp() { fs::remove_all(work_); }

 private:
  std::string formatRun(int index, int64_t killAt, int64_t recoveryKillAt) const {
    char text[256];
    std::snprintf(
        text, sizeof text,
        "%s: kill %d (seed %llu, killed before step %lld of %lld%s; replay with "
        "--seed %llu --scenario %s --kill %d)",
        scenario_.name.c_str(), index, static_cast<unsigned long long>(options_.seed),
        static_cast<long long>(killAt), static_cast<long long>(steps_),
        recoveryKillAt > 0
            ? (", first recovery killed before step " + std::to_string(recoveryKillAt)).c_str()
            : "",
        static_cast<unsigned long long>(options_.seed), scenario_.name.c_str(), index);
    return text;
  }

  bool complain(const char* why) {
    std::fprintf(stderr, "%s: %s\n", scenario_.name.c_str(), why);
    ++tally_.failures;
    return false;
  }

  void fail(const std::string& what, const std::string& root, const std::string& faults) {
    ++tally_.failures;
    std::fprintf(stderr, "FAILED %s\n%s\n", what.c_str(), faults.c_str());
    if (!options_.keep.empty()) {
      const std::string kept =
          options_.keep + "/" + scenario_.name + "-" + std::to_string(tally_.kills);
      fs::remove_all(kept);
      copyTree(root, kept);
      std::fprintf(stderr, "  store kept in %s\n", kept.c_str());
    }
    fs::remove_all(root);
  }

  const Scenario& scenario_;
  const Options& options_;
  const std::string work_;
  std::string fixture_;
  std::set<std::string> knownIds_;
  Reference before_;
  Reference after_;
  int64_t steps_ = 0;
  std::vector<int64_t> commits_;
  Tally tally_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  std::string pattern = (fs::temp_directory_path() / "trellis-crash-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string work = pattern;
  std::printf("crash_harness: seed %llu, %d kills per operation\n",
              static_cast<unsigned long long>(options.seed), options.kills);

  Tally total;
  for (const Scenario& scenario : allScenarios()) {
    if (!options.scenario.empty() && scenario.name != options.scenario) continue;
    ScenarioRun run(scenario, options, work);
    if (run.calibrate()) {
      for (int i = 0; i < options.kills; ++i) {
        if (options.onlyKill < 0 || options.onlyKill == i) run.kill(i);
      }
    }
    const Tally& tally = run.tally();
    std::printf(
        "  %-42s %4d steps %5d kills: %4d rolled back, %4d committed, %4d recoveries "
        "killed, %d failed\n",
        scenario.name.c_str(), run.steps(), tally.kills, tally.rolledBack, tally.committed,
        tally.recoveryKills, tally.failures);
    std::fflush(stdout);
    total.kills += tally.kills;
    total.failures += tally.failures;
    run.cleanUp();
  }
  fs::remove_all(work);
  std::printf("crash_harness: %d kills, %d failed\n", total.kills, total.failures);
  return total.failures == 0 ? 0 : 1;
}
