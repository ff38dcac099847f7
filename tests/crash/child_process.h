// Running one piece of a crash test in a forked child process, so that a
// kill (or anything else the piece does to its process) leaves the caller
// untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace crash {

struct ChildOutcome {
  bool killed = false;          // ended by SIGKILL
  int exitCode = -1;            // when it exited; -1 for any other signal
  std::vector<int64_t> values;  // what the child reported, in order
};

// Forks; the child runs `body` and _exits with its result (never returning
// or running destructors of the parent's objects). Each call of `report`
// hands one value back to the parent. Aborts the caller when fork fails.
ChildOutcome runInChild(const std::function<int(const std::function<void(int64_t)>& report)>& body);

}  // namespace crash
