/*
 * Drives two device processes with text commands and checks the lines they answer with. A run
 * starts both, signs A up and B in, waits for their LAN link and then runs the chosen parts.
 * Between measurements the devices can be moved to empty roots, which also renews the link once it
 * has served its share of them. Where both devices must act, the command usually goes to both
 * before either answer is awaited, so that they work at the same time.
 */
#include "bench/e2e/driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace e2e {

// Needs at least one value. With an even count the upper of the two middle values is taken: 4, 1,
// 3, 2 gives a median of 3.
Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

const char* verdict(bool ok) { return ok ? "ok" : "BELOW GOAL"; }

double number(const std::vector<std::string>& words, size_t i) {
  if (i >= words.size()) fail("a line was cut short");
  return std::stod(words[i]);
}

void printBusiestThreads(const std::map<std::string, ThreadTimes>& before,
                         const std::map<std::string, ThreadTimes>& after, double seconds,
                         const char* device) {
  std::vector<std::pair<std::string, ThreadTimes>> used;
  for (const auto& [tid, end] : after) {
    const auto start = before.find(tid);
    const ThreadTimes zero;
    // A thread that started after the first reading counts from zero; one that ended before the
    // second is not in the list at all.
    const ThreadTimes& from = start == before.end() ? zero : start->second;
    used.push_back(
        {tid, {end.onCpu - from.onCpu, end.waiting - from.waiting, end.faults - from.faults}});
  }
  std::sort(used.begin(), used.end(),
            [](const auto& x, const auto& y) { return x.second.onCpu > y.second.onCpu; });
  std::printf(
      "      %s's busiest threads over %.0f ms (on a CPU / waiting for one / minor faults):",
      device, seconds * 1e3);
  for (size_t i = 0; i < used.size() && i < 3; ++i) {
    std::printf(" %s %.0f/%.0f ms/%lld", used[i].first.c_str(), used[i].second.onCpu / 1e6,
                used[i].second.waiting / 1e6, static_cast<long long>(used[i].second.faults));
  }
  std::printf("\n");
}

Driver::Driver(const Settings& settings, std::string scratch, std::string logs, const HeldLab& lab)
    : settings_(settings), scratch_(std::move(scratch)), logs_(std::move(logs)), lab_(lab) {}

int Driver::run() {
  std::printf("e2e_bench: devices A %s and B %s, servers %s, each in a namespace of the lab\n",
              address("h1").c_str(), address("h2").c_str(), address("server").c_str());
  std::printf("load average at the start: %s\n\n", loadAverage().c_str());
  std::fflush(stdout);
  for (const char* name : {"a", "b"}) {
    const std::string root = scratch_ + "/start-" + name;
    (name[0] == 'a' ? a_ : b_) = std::make_unique<Device>(
        name, lab_.host(name[0] == 'a' ? "h1" : "h2"),
        std::vector<std::string>{TRELLIS_E2E_DEVICE, "--root", root, "--name", name},
        logs_ + "/" + name + ".log");
  }
  a_->await("ready", 20);
  b_->await("ready", 20);
  // This comes before the sign-up, so there is no link yet, but the roots set here already count
  // as the first on the link to come.
  freshRoots();
  a_->send(std::string("signup ") + kEmail + " " + kPassword);
  if (a_->await("signup", 30).at(1) != "signup_success") fail("A's sign-up failed");
  signInB();
  std::printf("A and B linked over the LAN\n\n");

  bool allOk = true;
  try {
    // The part is called whatever allOk holds, so a missed goal does not keep later parts from
    // running.
    if (settings_.p1) allOk &= partOne();
    if (settings_.p2) allOk &= partTwo();
    if (settings_.p3) allOk &= partThree();
    if (settings_.p7) allOk &= partSeven();
  } catch (const std::exception& e) {
    fail(e.what());
  }

  a_->stop();
  b_->stop();
  std::printf("\nload average at the end: %s\n", loadAverage().c_str());
  std::printf("all goals met: %s\n", allOk ? "yes" : "no");
  return 0;
}

void Driver::signInB() {
  b_->send(std::string("signin ") + kEmail + " " + kPassword);
  if (b_->await("signin", 30).at(1) != "signin_success") fail("B's sign-in failed");
  // A relayed link may come first; the LAN link replaces it.
  for (Device* device : {a_.get(), b_.get()}) {
    while (device->await("connected", 60).at(4) != "local") {
    }
  }
}

void Driver::relink() {
  for (Device* device : {a_.get(), b_.get()}) {
    // Lines left from the old link would otherwise satisfy the waits below and in signInB before
    // the new link exists.
    device->discard("connected");
    device->discard("closed");
  }
  b_->send("signout");
  b_->await("requested signout", 10);
  // Both ends must have seen the old link close before B signs in again.
  for (Device* device : {a_.get(), b_.get()}) device->await("closed", 60);
  signInB();
}

void Driver::freshRoots(int64_t autoDownloadLimitB) {
  // With 12 roots to a link, the 13th call links anew first and its root counts as number 1.
  if (++rootsOnLink_ > kRootsPerLink) {
    relink();
    rootsOnLink_ = 1;
  }
  const std::string previous = round_;
  round_ = scratch_ + "/round-" + std::to_string(++roundNumber_);
  fs::create_directories(round_ + "/stage");
  a_->send("root " + round_ + "/a " + std::to_string(kAutoDownloadLimitB));
  b_->send("root " + round_ + "/b " + std::to_string(autoDownloadLimitB));
  a_->await("root", 30);
  b_->await("root", 30);
  // The old round can go only now that both devices have answered that they are on their new
  // roots. The flag still describes that old round here and is cleared for the new one.
  if (!previous.empty() && !previousHasManyFiles_) fs::remove_all(previous);
  previousHasManyFiles_ = false;
  // A forced sync with nothing to fetch: both sync engines work on their
  // new stores once, as devices that have been syncing have.
  for (Device* device : {a_.get(), b_.get()}) device->send("force-sync");
  for (Device* device : {a_.get(), b_.get()}) device->await("requested force-sync", 30);
  waitIdle();
}

void Driver::waitIdle() {
  // One deadline covers both devices: time spent waiting for A is taken from B's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (Device* device : {a_.get(), b_.get()}) {
    for (;;) {
      device->send("status");
      if (device->await("status", 120).at(1) == "syncing=0") break;
      if (std::chrono::steady_clock::now() > deadline) fail(device->name() + " did not get idle");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

double Driver::rawTcp() {
  constexpr int kRawPort = 40001;
  b_->send("rawrecv " + address("h2") + " " + std::to_string(kRawPort));
  // A may connect only once B is listening.
  b_->await("listening", 10);
  a_->send("rawsend " + address("h2") + " " + std::to_string(kRawPort) + " " +
           std::to_string(kGiB));
  // The start is A's stamp and the end B's, in nanoseconds; they can be subtracted because both
  // devices run on one machine.
  const double start = number(a_->await("rawsent", 120), 1);
  const std::vector<std::string> received = b_->await("rawrecv", 120);
  if (number(received, 1) != static_cast<double>(kGiB)) fail("raw TCP lost bytes");
  // Bytes over seconds, in units of 10^6: 1073741824 bytes in 0.5 s give about 2147 MB/s.
  return number(received, 1) / ((number(received, 2) - start) / 1e9) / 1e6;
}

void Driver::setTracing(bool on) {
  for (Device* device : {a_.get(), b_.get()})
    device->send(std::string("trace ") + (on ? "1" : "0"));
  // Waiting for both answers keeps a caller from starting a transfer while a device has yet to
  // switch.
  for (Device* device : {a_.get(), b_.get()}) device->await("tracing", 10);
}

}  // namespace e2e
