#include "foundation/export_guard.h"

#include <exception>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/strings.h"

namespace trellis::foundation {

LongCallMemoryRelease::~LongCallMemoryRelease() {
  if (std::chrono::steady_clock::now() - start_ >= kLongCallDuration) releaseFreedMemory();
}

void logEscapedException(const char* function) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      logError(formatString("%s: %s", function, e.what()));
    } catch (...) {
      logError(formatString("%s: unknown exception", function));
    }
  } catch (...) {
    // Not even the line could be made (memory ran out): the export's
    // fallback result is all the host gets.
  }
}

}  // namespace trellis::foundation
