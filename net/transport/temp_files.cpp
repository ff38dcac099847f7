#include "net/transport/temp_files.h"

#include <vector>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/random.h"

using trellis::foundation::appendPathComponent;
using trellis::foundation::deleteFile;
using trellis::foundation::FileHandle;
using trellis::foundation::isRegularFile;
using trellis::foundation::listDirectory;
using trellis::foundation::logErrnoError;
using trellis::foundation::newRandomId;

namespace trellisnet {

std::string makeUniqueTempPath(const std::string& directory, const std::string& prefix,
                               const std::string& suffix) {
  std::string path = directory;
  appendPathComponent(path, prefix + newRandomId() + suffix);
  return path;
}

bool isTempFileName(const std::string& name) {
  constexpr size_t kDigits = 32;
  const size_t suffix = sizeof kTempFileSuffix - 1;
  if (name.size() != kDigits + suffix || name.compare(kDigits, suffix, kTempFileSuffix) != 0) {
    return false;
  }
  for (size_t i = 0; i < kDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

int removeLeftoverTempFiles(const std::string& directory) {
  std::vector<std::string> names;
  if (!listDirectory(directory, names)) return 0;  // no directory yet: nothing left
  int removed = 0;
  for (const std::string& name : names) {
    if (!isTempFileName(name)) continue;
    std::string path = directory;
    appendPathComponent(path, name);
    if (!isRegularFile(path)) continue;
    if (deleteFile(path)) {
      ++removed;
    } else {
      logErrnoError(path, "Could not delete temporary file");
    }
  }
  return removed;
}

bool closeIfOpen(FileHandle& file) { return file.isOpen() ? file.close() : true; }

}  // namespace trellisnet
