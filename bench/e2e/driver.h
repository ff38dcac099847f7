// The end-to-end benchmark's driver: the two devices in the held lab, the
// parts' rounds, and what they print. Each part prints its figures beside
// its goals; a part returns whether it met them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/e2e/device_log.h"
#include "bench/e2e/lab.h"
#include "bench/e2e/support.h"

namespace e2e {

struct Settings {
  int rounds = 3;
  int latencyRounds = 20;
  int64_t bigFile = kGiB;
  int smallFiles = 10000;
  bool p1 = true, p2 = true, p3 = true, p7 = false;
  bool quick = false;
  std::string logs;  // where the logs go and stay; "" for the scratch directory
  // Run around B's part of each P1 and P2 round (sh -c), {pid} and {round}
  // replaced; it is sent SIGINT when the files have arrived.
  std::string profile;
};

// A figure's middle, least and most over the rounds.
struct Spread {
  double median = 0, min = 0, max = 0;
};
Spread spread(std::vector<double> values);
const char* verdict(bool ok);

class Driver {
 public:
  // `logs`: where the devices' logs go.
  Driver(const Settings& settings, std::string scratch, std::string logs, const HeldLab& lab);

  // Starts the devices, links them, runs the parts; the process's exit status.
  int run();

 private:
  // The devices' account.
  static constexpr const char* kEmail = "bench@example.com";
  static constexpr const char* kPassword = "bench-password";
  static constexpr int64_t kAutoDownloadLimitB = 2 * kGiB;
  // Each fresh root is a new database to the other device, and the sync
  // engine takes at most 16 new peer databases over one link
  // (SyncService::kMaxNewDatabaseIdsPerLink): the devices link anew before
  // they get near it.
  static constexpr int kRootsPerLink = 12;

  bool partOne();
  bool partTwo();
  bool partThree();
  bool partSeven();

  // Both devices on new roots under a new round directory, B fetching files
  // up to `autoDownloadLimitB`; the last round's goes unless it made many
  // files (see completionFloor). Every kRootsPerLink roots, B signs in anew
  // first (relink).
  void freshRoots(int64_t autoDownloadLimitB = kAutoDownloadLimitB);
  // B signs in and both wait for their link over the LAN.
  void signInB();
  // B signs out and in again: a new link between the devices.
  void relink();
  // Until neither device is syncing pending files.
  void waitIdle();
  // Raw TCP from A to B: 1 GiB from memory in 1 MiB writes, MB/s.
  double rawTcp();
  void setTracing(bool on);
  const std::string& address(const std::string& host) const { return lab_.host(host).address; }

  Settings settings_;
  std::string scratch_, logs_;
  const HeldLab& lab_;
  std::string round_;
  int roundNumber_ = 0;
  int rootsOnLink_ = 0;
  bool previousHasManyFiles_ = false;  // the current round makes many files
  std::unique_ptr<Device> a_, b_;
};

// The three busiest threads of a device during a transfer of `seconds`:
// time on a CPU, time waiting for one, minor page faults.
void printBusiestThreads(const std::map<std::string, ThreadTimes>& before,
                         const std::map<std::string, ThreadTimes>& after, double seconds,
                         const char* device);

double number(const std::vector<std::string>& words, size_t i);

}  // namespace e2e
