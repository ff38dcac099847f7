// ContentStore::mergeUpdatedMetadata: merging a peer's UpdatedMetadataMessage
// into the database.
//
// The whole merge is one WriteTransaction. Every statement failure throws
// DatabaseError out of the body, which rolls the transaction back and puts
// every moved or set-aside copy back, newest first; only the primary-key
// failure of the new-row insert is expected (it is how an existing row is
// found), and it is read from the result code, without an exception.
#include "sync/metadata_merge.h"

#include <cstdint>
#include <string>

#include "content/content_store.h"
#include "content/copy_placement.h"
#include "content/file_rows.h"
#include "content/label_rows.h"
#include "content/labels.h"
#include "content/paths.h"
#include "content/stored_values.h"
#include "content/sync_hooks.h"
#include "content/sync_rows.h"
#include "foundation/clock.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"

using trellisproto::proto::UpdatedMetadataFileInfoMessage;
using trellisproto::proto::UpdatedMetadataLabelInfoMessage;
using trellisproto::proto::UpdatedMetadataMessage;

namespace {

// The local row an element is compared with.
using LocalFile = StoredFileRow;

// One merge on an open connection inside its transaction. Not reusable.
class MetadataMerge {
 public:
  MetadataMerge(ContentStore& store, Database& db, WriteTransaction& transaction, int64_t now)
      : store_(store),
        db_(db),
        transaction_(transaction),
        now_(now),
        files_(db),
        fileLabels_(db),
        overall_(readOverallSize(db)) {}

  void mergeFile(const UpdatedMetadataFileInfoMessage& element);
  // Writes the overall size; call once, after the last file element.
  void finishFiles() { writeOverallSize(db_, overall_); }
  void mergeLabel(const UpdatedMetadataLabelInfoMessage& element);

  bool changed() const { return changed_; }
  int keptCopies() const { return keptCopies_; }

 private:
  // Pending, or Unloaded when the size exceeds the automatic-download limit
  // (both compared unsigned, as the peer sends them).
  FileState wantedState(uint64_t size) const {
    return size > static_cast<uint64_t>(store_.autoDownloadSizeLimit()) ? FileState::Unloaded
                                                                        : FileState::Pending;
  }

  // The copy of a Local row, when a regular file lies at its stored path;
  // "" otherwise (nothing of the store's lies there to delete or keep).
  std::string presentCopy(const LocalFile& file) const;
  // Whether the copy changed on disk since the store last wrote it, so it
  // holds an edit that no peer has seen yet.
  bool editedSinceWritten(const std::string& id, const std::string& copy) const;
  // Moves an edited copy that is about to be deleted onto a free name in its
  // folder and records it as a new Local file with the labels of `id`.
  void keepEditedCopy(const std::string& id, const LocalFile& file, const std::string& copy);

  // The Local copy's new version has other content: it becomes Pending and
  // the copy goes.
  void dropReplacedCopy(const std::string& id, const LocalFile& file);
  // The Local copy keeps its content; it moves when its name or folder
  // changed. Returns the row's path afterwards.
  std::string moveIfRenamed(const UpdatedMetadataFileInfoMessage& element, const LocalFile& file,
                            const LabelList& labels);

  ContentStore& store_;
  Database& db_;
  WriteTransaction& transaction_;
  const int64_t now_;
  MergedFileRows files_;
  FileLabelWriter fileLabels_;
  int64_t overall_;
  bool changed_ = false;
  int keptCopies_ = 0;
};

std::string MetadataMerge::presentCopy(const LocalFile& file) const {
  if (file.path.empty()) return std::string();
  const std::string copy = pathJoin(store_.dbDir(), file.path);
  return isRegularFile(copy) ? copy : std::string();
}

bool MetadataMerge::editedSinceWritten(const std::string& id, const std::string& copy) const {
  FileStatus status;
  if (!getFileStatus(copy, status)) return false;
  return int64_t{status.mtime} * 1000 != fileLocalmtime(db_, id);
}

void MetadataMerge::keepEditedCopy(const std::string& id, const LocalFile& file,
                                   const std::string& copy) {
  const LabelList labels = fileLabels(db_, id);
  const std::string extension = fileExtension(db_, id);
  const std::string keptId = newFileId();
  const std::string folder = folderLabelOf(labels);
  std::string kept = moveToFreeName(transaction_, keptId, copy, file.name, extension, folder);
  if (kept.empty()) {
    // Its folder cannot take it (a peer may have set a folder no path can
    // hold): the copy stays where it lies, as a file of its own, rather
    // than hold back the rest of the page.
    logErrnoError(copy, formatString("keep the edited copy in %s", folder.c_str()));
    kept = copy;
  }
  // The kept file is named after its new place, so the listing tells the
  // two versions apart; a file without a name stays unnamed.
  const std::string name = file.name.empty() ? std::string() : kept.substr(kept.rfind('/') + 1);
  const int64_t size = insertLocalFileRow(db_, store_.dbDir(), keptId, kept, name, extension,
                                          store_.newFileStamp(), now_);
  fileLabels_.add(keptId, labels);
  overall_ = addToOverallSize(overall_, size);
  ++keptCopies_;
  logMessage(formatString("Kept edited copy %s as %s", copy.c_str(), kept.c_str()));
}

void MetadataMerge::dropReplacedCopy(const std::string& id, const LocalFile& file) {
  const std::string copy = presentCopy(file);
  if (copy.empty()) return;
  if (editedSinceWritten(id, copy)) {
    keepEditedCopy(id, file, copy);
    return;
  }
  if (!transaction_.setAsideCopy(id, copy)) {
    throw DatabaseError(formatString("cannot delete the replaced copy %s", copy.c_str()));
  }
}

std::string MetadataMerge::moveIfRenamed(const UpdatedMetadataFileInfoMessage& element,
                                         const LocalFile& file, const LabelList& labels) {
  const std::string folder = folderLabelOf(labels);
  // Two folder texts that map to one directory (a peer's "Folder/Work/" and
  // "Folder/Work") are no move.
  const bool moves =
      file.name != element.name() ||
      folderDirectoryFor(currentFolderLabel(db_, element.id())) != folderDirectoryFor(folder);
  if (!moves || file.path.empty()) return file.path;
  const std::string source = pathJoin(store_.dbDir(), file.path);
  // An edit nobody has seen yet must stay visible to the next change check,
  // which compares the copy with localmtime; a move keeps the copy's time.
  const std::string copy = presentCopy(file);
  const bool edited = !copy.empty() && editedSinceWritten(element.id(), copy);
  const std::string target = moveToFreeName(transaction_, element.id(), source, element.name(),
                                            element.extension(), folder);
  if (target.empty()) {
    // The copy stays where the row says.
    logErrnoError(source, formatString("move into %s", folder.c_str()));
    return file.path;
  }
  if (!edited) setLocalMtime(db_, element.id(), target);
  return relativePath(store_.dbDir(), target);
}

void MetadataMerge::mergeFile(const UpdatedMetadataFileInfoMessage& element) {
  if (element.size() >= kStoredValueLimit || element.mtime() >= kStoredValueLimit ||
      element.globaltime() >= kStoredValueLimit) {
    logError(formatString("Rejected metadata of file %s: size, mtime or globaltime out of range",
                          element.id().c_str()));
    return;
  }
  const auto size = static_cast<int64_t>(element.size());
  const auto mtime = static_cast<int64_t>(element.mtime());
  const auto globaltime = static_cast<int64_t>(element.globaltime());
  // A date before 1970 travels as the 64 bits of a negative value.
  const auto ftime = static_cast<int64_t>(element.ftime());
  LabelList labels(element.labels().begin(), element.labels().end());
  ensureFolderLabel(labels);

  const FileState initial = element.expired() ? FileState::Expired : wantedState(element.size());
  // A taken id is how a row met again is found.
  if (files_.insertUnlessPresent({.id = element.id(),
                                  .path = "",
                                  .name = element.name(),
                                  .extension = element.extension(),
                                  .size = size,
                                  .state = initial,
                                  .ftime = ftime,
                                  .mtime = mtime,
                                  .globaltime = globaltime,
                                  .localtime = now_})) {
    changed_ = true;
    if (initial == FileState::Pending) overall_ = addToOverallSize(overall_, size);
    fileLabels_.add(element.id(), labels);
    return;
  }

  LocalFile file;
  // The id exists, yet no row can be read: there is nothing to compare with,
  // and no copy may be touched on the strength of it.
  if (!files_.read(element.id(), file)) return;
  if (static_cast<uint64_t>(file.globaltime) >= element.globaltime()) return;
  changed_ = true;

  std::string path = file.path;
  FileState state;
  switch (file.state) {
    case FileState::Expired:
      state = element.expired() ? FileState::Expired : wantedState(element.size());
      if (state == FileState::Pending) overall_ = addToOverallSize(overall_, size);
      break;
    case FileState::Local:
      if (static_cast<uint64_t>(file.mtime) != element.mtime()) {
        dropReplacedCopy(element.id(), file);
        state = FileState::Pending;  // the row keeps its path; the size counts already
      } else {
        path = moveIfRenamed(element, file, labels);
        state = FileState::Local;
      }
      break;
    case FileState::Pending:
      state = wantedState(element.size());
      break;
    default:  // Unloaded, or a state this store does not write
      state = FileState::Unloaded;
      break;
  }

  files_.update({.id = element.id(),
                 .path = path,
                 .name = element.name(),
                 .extension = element.extension(),
                 .size = size,
                 .state = state,
                 .ftime = ftime,
                 .mtime = mtime,
                 .globaltime = globaltime,
                 .localtime = now_});
  fileLabels_.replace(element.id(), labels);
}

void MetadataMerge::mergeLabel(const UpdatedMetadataLabelInfoMessage& element) {
  if (element.globaltime() >= kStoredValueLimit) {
    logError(formatString("Rejected metadata of label %s: globaltime out of range",
                          element.id().c_str()));
    return;
  }
  const auto globaltime = static_cast<int64_t>(element.globaltime());
  const LabelState state = element.active() ? LabelState::Active : LabelState::Deleted;
  int64_t local = 0;
  if (!readLabelRowGlobaltime(db_, element.id(), local)) {
    insertLabelRow(db_, element.id(), element.label(), state, globaltime, now_);
    changed_ = true;
  } else if (static_cast<uint64_t>(local) < element.globaltime()) {
    updateLabelRow(db_, element.id(), element.label(), state, globaltime, now_);
    changed_ = true;
  }
}

}  // namespace

bool mergeUpdatedMetadata(ContentStore& store, const UpdatedMetadataMessage& message,
                          const std::string& displaced) {
  Stopwatch stopwatch;
  stopwatch.start();
  bool changed = false;
  int keptCopies = 0;
  const bool merged =
      store.runWrite("Merging metadata", [&](Database& db, WriteTransaction& transaction) {
        const int64_t now = rowLocaltime(nowMilliseconds());
        enlargePageCacheForMerge(db);
        if (!displaced.empty()) removeFromSyncLog(db, displaced);
        // The answer's time travels back as the next request's start.
        replaceSyncLog(db, message.database_id(), static_cast<int64_t>(message.time()));
        MetadataMerge merge(store, db, transaction, now);
        for (const UpdatedMetadataFileInfoMessage& file : message.files()) merge.mergeFile(file);
        merge.finishFiles();
        for (const UpdatedMetadataLabelInfoMessage& label : message.labels())
          merge.mergeLabel(label);
        changed = merge.changed();
        keptCopies = merge.keptCopies();
      });
  if (!merged) return false;
  logMessage(
      formatString("Updated %i items in %f s", message.files_size(), stopwatch.elapsedSeconds()));
  // A kept edit is a local addition: the peers hear of it like of any other.
  if (keptCopies > 0) syncHooks().notifyContentChanged();
  return changed;
}
