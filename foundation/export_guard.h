// The boundary of the exported C functions: nothing thrown inside one may
// reach the host.
//
// Every export runs its body through guardExport. The body's result is
// returned as it is; when the body throws, one Error line
// "<function>: <what>" is logged and the export returns its fallback. The
// logging swallows whatever goes wrong in it, and a fallback must be unable
// to throw (checked at compile time), so guardExport itself cannot throw.
// Pass the export's own __func__ as `function`.
//
// An export that ran for 20 ms or more (thousands of files added or
// labelled, a metadata answer or merge of thousands of rows) hands the
// memory it freed back to the system as it returns (releaseFreedMemory).
#pragma once

#include <chrono>
#include <type_traits>
#include <utility>

namespace trellis::foundation {

// Logs the exception being handled. Call only inside a catch block.
void logEscapedException(const char* function) noexcept;

// Lives for one export's call; at its end, a call that took
// kLongCallDuration or more gives back the memory it freed.
class LongCallMemoryRelease {
 public:
  static constexpr std::chrono::milliseconds kLongCallDuration{20};
  LongCallMemoryRelease() noexcept : start_(std::chrono::steady_clock::now()) {}
  ~LongCallMemoryRelease();
  LongCallMemoryRelease(const LongCallMemoryRelease&) = delete;
  LongCallMemoryRelease& operator=(const LongCallMemoryRelease&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// For an export without a result.
template <typename Body>
void guardExport(const char* function, Body&& body) noexcept {
  const LongCallMemoryRelease release;
  try {
    std::forward<Body>(body)();
  } catch (...) {
    logEscapedException(function);
  }
}

// For an export with a result: `fallback` is that result after a throw,
// either a value (false, 0) or a function that makes one (an empty record).
template <typename Body, typename Fallback>
auto guardExport(const char* function, Body&& body, Fallback&& fallback) noexcept {
  using Result = decltype(std::forward<Body>(body)());
  const LongCallMemoryRelease release;
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    logEscapedException(function);
    if constexpr (std::is_invocable_v<Fallback>) {
      static_assert(std::is_nothrow_invocable_r_v<Result, Fallback>,
                    "an export's fallback must not throw");
      return static_cast<Result>(fallback());
    } else {
      static_assert(std::is_nothrow_convertible_v<Fallback, Result>,
                    "an export's fallback must not throw");
      return static_cast<Result>(fallback);
    }
  }
}

}  // namespace trellis::foundation
