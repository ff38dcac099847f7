// ContentStore: choosing where a copy goes, and moving it there.
#include <cerrno>

#include "content/content_store.h"
#include "content/file_names.h"
#include "content/labels.h"
#include "content/paths.h"
#include "foundation/files.h"

namespace {

// A file that keeps appearing at each chosen path is given up on after this
// many attempts rather than raced for ever.
constexpr int kMaxMoveAttempts = 100;

void (*beforeMoveHook)(const std::string& destination) = nullptr;

}  // namespace

void setBeforeMoveHookForTesting(void (*hook)(const std::string& destination)) {
  beforeMoveHook = hook;
}

std::string ContentStore::folderDirectory(const std::string& folderLabel) const {
  return pathJoin(dbDir_, folderDirectoryFor(folderLabel));
}

bool ContentStore::isPathTaken(Database& db, const std::string& absolutePath) const {
  for (const std::string& id : fileIdsForPath(db, dbDir_, absolutePath)) {
    const FileState state = fileState(db, id);
    if (state == FileState::Local || state == FileState::Unloaded) return true;
  }
  FileStatus status;
  return getFileStatus(absolutePath, status);
}

std::string ContentStore::destinationPathFor(Database& db, const std::string& name,
                                             const std::string& extension,
                                             const std::string& folderLabel) const {
  const std::string directory = folderDirectory(folderLabel);
  FileNameCandidates candidates(name, extension, static_cast<uint64_t>(nowMilliseconds()));
  for (;;) {
    std::string candidate = pathJoin(directory, candidates.next());
    if (!isPathTaken(db, candidate)) return candidate;
  }
}

std::string ContentStore::moveToFreeName(WriteTransaction& transaction, const std::string& source,
                                         const std::string& name, const std::string& extension,
                                         const std::string& folderLabel) const {
  for (int attempt = 0; attempt < kMaxMoveAttempts; ++attempt) {
    const std::string destination =
        destinationPathFor(transaction.database(), name, extension, folderLabel);
    if (beforeMoveHook != nullptr) beforeMoveHook(destination);
    if (transaction.moveFile(source, destination)) return destination;
    // Only a file that appeared at the chosen path is worth another try.
    if (errno != EEXIST && errno != ENOTEMPTY) return std::string();
  }
  errno = EEXIST;
  return std::string();
}
