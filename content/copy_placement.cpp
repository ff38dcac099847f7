// ContentStore's placement layer: folder directories, free names for copies,
// and the move onto them.
#include "content/copy_placement.h"

#include <cerrno>

#include "content/file_names.h"
#include "content/file_rows.h"
#include "content/labels.h"
#include "content/paths.h"
#include "content/stored_values.h"
#include "foundation/files.h"

namespace {

// The directory of "Folder/Inbox", and of any folder label that maps to no
// directory of its own.
constexpr const char kInboxDirectory[] = "Inbox";

// A file that keeps appearing at each chosen path is given up on after this
// many attempts rather than raced for ever.
constexpr int kMaxMoveAttempts = 100;

void (*beforeMoveHook)(const std::string& destination) = nullptr;

// Whether a Local or Unloaded row holds the path.
bool isHeldByARow(Database& db, const std::string& databaseDirectory,
                  const std::string& absolutePath) {
  for (const std::string& id : fileIdsForPath(db, databaseDirectory, absolutePath)) {
    const FileState state = fileState(db, id);
    if (state == FileState::Local || state == FileState::Unloaded) return true;
  }
  return false;
}

}  // namespace

void setBeforeMoveHookForTesting(void (*hook)(const std::string& destination)) {
  beforeMoveHook = hook;
}

std::string folderDirectoryFor(const std::string& folderLabel) {
  const std::string rest = labelWithoutRoot(folderLabel);
  std::string directory;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("/\\", start);
    if (end == std::string::npos) end = rest.size();
    std::string component = rest.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == "." || component == "..") continue;
    component = cutUtf8(confineNameText(component), kMaxFileNameBytes);
    if (directory.empty() && beginsWithDatabaseName(component)) {
      component = cutUtf8("_" + component, kMaxFileNameBytes);
    }
    if (!directory.empty()) directory += "/";
    directory += component;
  }
  return directory.empty() ? std::string(kInboxDirectory) : directory;
}

bool isPathTaken(Database& db, const std::string& databaseDirectory,
                 const std::string& absolutePath) {
  if (isHeldByARow(db, databaseDirectory, absolutePath)) return true;
  FileStatus status;
  return getFileStatus(absolutePath, status);
}

std::string destinationPathFor(Database& db, const std::string& databaseDirectory,
                               const std::string& name, const std::string& extension,
                               const std::string& folderLabel) {
  const std::string directory = pathJoin(databaseDirectory, folderDirectoryFor(folderLabel));
  FileNameCandidates candidates(name, extension, static_cast<uint64_t>(nowMilliseconds()));
  for (;;) {
    std::string candidate = pathJoin(directory, candidates.next());
    if (!isPathTaken(db, databaseDirectory, candidate)) return candidate;
  }
}

std::string moveToFreeName(WriteTransaction& transaction, const std::string& fileId,
                           const std::string& source, const std::string& name,
                           const std::string& extension, const std::string& folderLabel) {
  for (int attempt = 0; attempt < kMaxMoveAttempts; ++attempt) {
    const std::string destination = destinationPathFor(
        transaction.database(), transaction.databaseDirectory(), name, extension, folderLabel);
    if (beforeMoveHook != nullptr) beforeMoveHook(destination);
    if (transaction.moveFile(fileId, source, destination)) return destination;
    // Only a file that appeared at the chosen path is worth another try.
    if (errno != EEXIST && errno != ENOTEMPTY) return std::string();
  }
  errno = EEXIST;
  return std::string();
}

std::string destinationPathAvoiding(Database& db, const std::string& databaseDirectory,
                                    const std::string& name, const std::string& extension,
                                    const std::string& folderLabel,
                                    const std::set<std::string>& reserved) {
  const std::string directory = pathJoin(databaseDirectory, folderDirectoryFor(folderLabel));
  FileNameCandidates candidates(name, extension, static_cast<uint64_t>(nowMilliseconds()));
  for (;;) {
    std::string candidate = pathJoin(directory, candidates.next());
    if (reserved.count(candidate) == 0 && !isHeldByARow(db, databaseDirectory, candidate)) {
      return candidate;
    }
  }
}

void moveAllToFreeNames(WriteTransaction& transaction, std::vector<Placement>& placements) {
  Database& db = transaction.database();
  const std::string& root = transaction.databaseDirectory();
  std::set<std::string> reserved;  // the paths chosen so far
  std::vector<WriteTransaction::PlannedMove> moves;
  moves.reserve(placements.size());
  for (Placement& p : placements) {
    p.destination = destinationPathAvoiding(db, root, p.name, p.extension, p.folderLabel, reserved);
    reserved.insert(p.destination);
    moves.push_back({p.fileId, p.source, p.destination, p.identity, p.newRow});
  }
  const std::vector<int> moved = transaction.moveFiles(moves);
  for (size_t i = 0; i < placements.size(); ++i) {
    Placement& p = placements[i];
    p.error = moved[i];
    // Something appeared at the chosen path meanwhile: the next free one.
    for (int attempt = 0; (p.error == EEXIST || p.error == ENOTEMPTY) && attempt < kMaxMoveAttempts;
         ++attempt) {
      p.destination =
          destinationPathAvoiding(db, root, p.name, p.extension, p.folderLabel, reserved);
      reserved.insert(p.destination);
      p.error =
          transaction.moveFiles({{p.fileId, p.source, p.destination, p.identity, p.newRow}})[0];
    }
    if (p.error == ENOTEMPTY) p.error = EEXIST;
    if (p.error != 0) p.destination.clear();
  }
}
