// End to end: two devices of one account syncing through the shared library,
// each a process in a host namespace of the lab of tests/lab (held for this
// program by tests/lab/held_lab.sh: a bridge in a namespace of its own, the
// test servers in a third, no route out). Device A signs up, device B signs
// in with the same e-mail and password and fetches files up to 2 GiB
// automatically; every round starts both on fresh roots. Each device is the
// host program's session with the benchmark's measuring commands
// (e2e_device, device.cpp). Times are CLOCK_MONOTONIC, which all namespaces
// share: the devices report theirs back over their pipes.
//
// Each round measures, back to back, what the network and the machine allow
// and what the library achieves, and prints both with their ratio; the
// median round is the headline, with the least and the most.
//   P1  one 1 GiB random file: from just before A's trellis_addFile to B's
//       trellis_continueSync returning its id, in MB/s (10^6 bytes), beside
//       the limit: the lowest of raw TCP from A to B (one stream, 1 GiB from
//       memory in 1 MiB writes), one core sealing 65,000-byte payloads
//       (crypto_secretbox) and writing 1 GiB with fsync into B's root. B's
//       copy is checked by SHA-256 afterwards. Goals: 85% of the limit in
//       the median round, 75% in every round that starts below load 4,
//       16 MiB of peak RSS each.
//   P2  10,000 files of 4 KiB with distinct names: from before A's
//       trellis_addFiles to B's last id, in files/s and MB/s, beside raw TCP
//       and B's serial completion floor (per file: open an SQLite
//       connection, BEGIN IMMEDIATE, update one row, COMMIT, write and fsync
//       a 4 KiB file and fsync its directory), with where B's time went
//       (from its traced syncs) and both devices' busiest threads. Goals:
//       1,500 files/s, 150% of the floor, 36 MiB of peak RSS each.
//   P3  one 4 KiB file added while both devices are idle: from before A's
//       trellis_addFile to B's id, beside the 4 KiB TCP round trip between
//       the two namespaces (median of 100), with the median round's timeline
//       of traced records, calls and syncs. Goal: 5 ms or less.
//   The peak RSS (VmHWM, reset through clear_refs before the library's part
//   of each round) of A and B in every P1 and P2 round.
//
//   P7  scale: A adds N one-byte files (N = 100,000 and 1,000,000 in calls
//       of 10,000; 400,000 in one call) while B, with automatic downloads
//       off, waits until it lists N remote rows; then A labels all N in one
//       call and B waits for the label on every one. A's add time and rate,
//       B's lag after A's last add beside N / (0.5 x SQLite's raw rate of
//       inserting N rows of the files table's shape in one transaction),
//       N over the time from A's first add, the rows B received (re-sending
//       shows), the bytes through B's interface and both peaks. Goals: it
//       completes; rows received <= 1.1 x N (adding and labelling each);
//       the lag goal; 128 MiB per device with calls of 10,000 (A's peak in
//       one call is printed beside the arrays trellis_addFiles returns);
//       trellis_signout on A returns within 5 s while pages are queued.
//
// usage: e2e_bench [--quick] [--rounds N] [--parts P1,P2,P3,P7] [--logs DIR]
//                  [--profile CMD]
//   --rounds N   N rounds of P1 and of P2 (default 3; P3 makes 20)
//   --quick      one round of P1 with 256 MiB, of P2 with 2,000 files, 5
//                rounds of P3, and P7 with 20,000 and 40,000 files: for
//                trying it out
//   --parts      which parts run (default P1,P2,P3; P7 only when named)
//   --logs DIR   keeps the logs of the devices and servers in DIR
//   --profile CMD  runs CMD (sh -c) beside B during each P1 and P2 round,
//                {pid} and {round} (P2's rounds from 101) replaced, and stops
//                it with SIGINT when the files have arrived (perf record -p
//                {pid} ..., say)
// It needs root (network namespaces); without, it says so and exits 77.
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/e2e/driver.h"
#include "bench/e2e/lab.h"

namespace fs = std::filesystem;

namespace {

using e2e::Settings;

int usage() {
  std::fprintf(stderr,
               "usage: e2e_bench [--quick] [--rounds N] [--parts P1,P2,P3,P7] [--logs DIR] "
               "[--profile CMD]\n");
  return 2;
}

// Holds the lab, runs the driver in a child process and lets the lab go
// when the child ends or a stop signal (INT, TERM, HUP) arrives; should this
// process die outright, the end of the lab script's input removes the lab.
int supervise(const Settings& settings) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stops, signal);
  sigprocmask(SIG_BLOCK, &stops, nullptr);

  std::string scratch = (fs::temp_directory_path() / "trellis-e2e-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::fprintf(stderr, "e2e_bench: cannot make a scratch directory\n");
    return 1;
  }
  const std::string logs = settings.logs.empty() ? scratch : settings.logs;
  fs::create_directories(logs);
  e2e::HeldLab lab;
  const auto cleanUp = [&] {
    const bool removed = lab.finish();
    std::error_code error;
    fs::remove_all(scratch, error);
    if (!removed) std::fprintf(stderr, "e2e_bench: the lab did not end cleanly (see above)\n");
    return removed;
  };
  if (!lab.start(settings.logs)) {
    std::fprintf(stderr, "e2e_bench: could not build the lab (see above)\n");
    cleanUp();
    return 1;
  }
  e2e::setLogDirectories({logs, lab.logDirectory()});

  std::fflush(stdout);
  const pid_t driver = ::fork();
  if (driver == 0) {
    ::close(lab.inputFd());
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    std::exit(e2e::Driver(settings, scratch, logs, lab).run());
  }
  int code = 1;
  for (;;) {
    siginfo_t info{};
    const int signal = sigwaitinfo(&stops, &info);
    if (signal == SIGCHLD) {
      int status = 0;
      if (::waitpid(driver, &status, WNOHANG) != driver) continue;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      break;
    }
    if (signal < 0) continue;
    std::fprintf(stderr, "e2e_bench: interrupted; removing the lab\n");
    ::kill(driver, SIGTERM);
    for (int i = 0; i < 60 && ::waitpid(driver, nullptr, WNOHANG) != driver; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(driver, SIGKILL);
    ::waitpid(driver, nullptr, 0);
    code = 128 + signal;
    break;
  }
  if (!cleanUp() && code == 0) code = 1;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      settings.rounds = 1;
      settings.latencyRounds = 5;
      settings.bigFile = 256 * e2e::kMiB;
      settings.smallFiles = 2000;
      settings.quick = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      settings.rounds = std::atoi(argv[++i]);
      if (settings.rounds < 1) return usage();
    } else if (arg == "--profile" && i + 1 < argc) {
      settings.profile = argv[++i];
    } else if (arg == "--logs" && i + 1 < argc) {
      settings.logs = fs::absolute(argv[++i]).string();
    } else if (arg == "--parts" && i + 1 < argc) {
      const std::string parts = argv[++i];
      settings.p1 = parts.find("P1") != std::string::npos;
      settings.p2 = parts.find("P2") != std::string::npos;
      settings.p3 = parts.find("P3") != std::string::npos;
      settings.p7 = parts.find("P7") != std::string::npos;
    } else {
      return usage();
    }
  }
  if (::geteuid() != 0) {
    std::printf("e2e_bench: skipped: the lab's network namespaces need root\n");
    return 77;
  }
  if (sodium_init() < 0) return 1;
  return supervise(settings);
}
