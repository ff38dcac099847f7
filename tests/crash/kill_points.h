// Kill points for crash tests: every change a process makes on disk through
// the library (its file-system helpers and file handles) or through SQLite
// (a write, a sync, a truncation, a file created or deleted) is one step. A
// child process can count the steps of an operation, or die by SIGKILL right
// before a chosen one, which leaves the disk exactly as a crash at that moment
// would (a power loss aside: nothing here drops what the kernel has cached).
//
// installKillPoints wraps SQLite's default file system once per process and
// installs the library's file-change observer; it must run before the first
// database is opened in the process that counts or kills (a forked child
// inherits it). Single-threaded use only.
#pragma once

#include <cstdint>
#include <vector>

namespace crash {

void installKillPoints();

// Steps are counted from here on, and the process kills itself with SIGKILL
// right before step `killAt` (1 for the first change; 0 counts without
// killing).
void armKillPoints(int64_t killAt);
// Stops counting; returns the steps counted since armKillPoints.
int64_t disarmKillPoints();
// The steps, since armKillPoints, that deleted a rollback journal of SQLite:
// the moments its transactions committed.
const std::vector<int64_t>& commitSteps();

}  // namespace crash
