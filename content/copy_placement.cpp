// ContentStore's placement layer: folder directories, free names for copies,
// and the move onto them.
#include "content/copy_placement.h"

#include <cerrno>
#include <optional>
#include <set>

#include "content/file_names.h"
#include "content/file_rows.h"
#include "content/labels.h"
#include "content/paths.h"
#include "content/stored_values.h"
#include "foundation/files.h"

using trellis::foundation::FileStatus;
using trellis::foundation::getFileStatus;

namespace trellis::content {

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

namespace {

// The numbers n for which a Local or Unloaded row holds prefix + n + suffix
// in the directory: one range query on files_path.
std::set<int> numbersInUse(Database& db, const std::string& relativeDirectory,
                           const FileNameCandidates::NumberedForm& form) {
  const std::string low = pathJoin(relativeDirectory, form.prefix);
  // Every path that begins with `low`: its last byte is a space, so the
  // next byte value bounds them.
  std::string high = low;
  high.back() = static_cast<char>(high.back() + 1);
  Statement select(db, "SELECT path FROM files WHERE path >= ? AND path < ? AND state IN (1, 3)");
  select.bind(1, low).bind(2, high);
  std::set<int> used;
  while (select.step()) {
    const std::string path = select.columnText(0);
    if (path.size() <= low.size() + form.suffix.size()) continue;
    if (path.compare(path.size() - form.suffix.size(), form.suffix.size(), form.suffix) != 0) {
      continue;
    }
    const std::string digits =
        path.substr(low.size(), path.size() - low.size() - form.suffix.size());
    if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    used.insert(std::stoi(digits));
  }
  return used;
}

}  // namespace

std::string destinationPathFor(Database& db, const std::string& databaseDirectory,
                               const std::string& name, const std::string& extension,
                               const std::string& folderLabel) {
  const std::string folder = folderDirectoryFor(folderLabel);
  const std::string directory = pathJoin(databaseDirectory, folder);
  FileNameCandidates candidates(name, extension, static_cast<uint64_t>(nowMilliseconds()));
  const std::optional<FileNameCandidates::NumberedForm> form = candidates.numberedForm();
  if (form) {
    // The name itself, then the smallest number no row of the folder uses
    // and nothing on disk takes: the name the one-by-one search finds, from
    // one query instead of one per number tried.
    std::string candidate = pathJoin(directory, candidates.next());
    if (!isPathTaken(db, databaseDirectory, candidate)) return candidate;
    const std::set<int> used = numbersInUse(db, folder, *form);
    for (int n = 1; n > 0; ++n) {
      if (used.count(n) != 0) continue;
      candidate = pathJoin(directory, form->prefix + std::to_string(n) + form->suffix);
      if (!isPathTaken(db, databaseDirectory, candidate)) return candidate;
    }
  }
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

}  // namespace trellis::content
