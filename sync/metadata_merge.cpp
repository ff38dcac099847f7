// ContentStore::mergeUpdatedMetadata: merging a peer's UpdatedMetadataMessage
// into the database.
//
// The whole merge is one WriteTransaction. Every statement failure throws
// DatabaseError out of the body, which rolls the transaction back and puts
// every moved or set-aside copy back, newest first; only the primary-key
// failure of the new-row insert is expected (it is how an existing row is
// found), and it is read from the result code, without an exception.
#include "sync/metadata_merge.h"

#include <sqlite3.h>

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
#include "foundation/clock.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "sync/sync_log.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"

using trellisproto::proto::UpdatedMetadataFileInfoMessage;
using trellisproto::proto::UpdatedMetadataLabelInfoMessage;
using trellisproto::proto::UpdatedMetadataMessage;

namespace {

constexpr const char kReadFileSql[] =
    "SELECT globaltime, mtime, path, state, name FROM files WHERE id = ?";
constexpr const char kInsertFileSql[] =
    "INSERT OR FAIL INTO files(id, path, name, extension, size, state, hash, ftime, mtime, "
    "globaltime, localtime) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char kUpdateFileSql[] =
    "UPDATE files SET path = ?, name = ?, extension = ?, size = ?, state = ?, ftime = ?, "
    "mtime = ?, globaltime = ?, localtime = ? WHERE id = ?";

// The local row an element is compared with.
struct LocalFile {
  int64_t globaltime = 0;
  int64_t mtime = 0;
  std::string path;
  FileState state = FileState::Expired;
  std::string name;
};

// One merge on an open connection inside its transaction. Not reusable.
class MetadataMerge {
 public:
  MetadataMerge(ContentStore& store, Database& db, WriteTransaction& transaction, int64_t now)
      : store_(store),
        db_(db),
        transaction_(transaction),
        now_(now),
        readFile_(db, kReadFileSql),
        insertFile_(db, kInsertFileSql),
        updateFile_(db, kUpdateFileSql),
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

  // False when the row exists already (the primary key is taken).
  bool insertFile(const NewFileRow& row);
  // False when no row with the id can be read.
  bool readLocalFile(const std::string& id, LocalFile& file);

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
  Statement readFile_;
  Statement insertFile_;
  Statement updateFile_;
  FileLabelWriter fileLabels_;
  int64_t overall_;
  bool changed_ = false;
  int keptCopies_ = 0;
};

bool MetadataMerge::insertFile(const NewFileRow& row) {
  bindNewFileRow(insertFile_, row);
  // A taken key is how a row met again is found: no exception for it.
  const bool inserted = insertFile_.runUnless(SQLITE_CONSTRAINT_PRIMARYKEY);
  if (!inserted) insertFile_.reset();
  return inserted;
}

bool MetadataMerge::readLocalFile(const std::string& id, LocalFile& file) {
  readFile_.bind(1, id);
  bool found = false;
  while (readFile_.step()) {  // the last row returned counts
    found = true;
    file.globaltime = readFile_.columnInt64(0);
    file.mtime = readFile_.columnInt64(1);
    file.path = readFile_.columnText(2);
    file.state = static_cast<FileState>(readFile_.columnInt64(3));
    file.name = readFile_.columnText(4);
  }
  return found;
}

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
  if (insertFile({.id = element.id(),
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
  if (!readLocalFile(element.id(), file)) return;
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

  updateFile_.bind(1, path)
      .bind(2, element.name())
      .bind(3, element.extension())
      .bind(4, size)
      .bind(5, static_cast<int32_t>(state))
      .bind(6, ftime)
      .bind(7, mtime)
      .bind(8, globaltime)
      .bind(9, now_)
      .bind(10, element.id());
  updateFile_.run();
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
  Statement read(db_, "SELECT globaltime FROM labels WHERE id = ?");
  read.bind(1, element.id());
  bool found = false;
  int64_t local = 0;
  while (read.step()) {  // the last row returned counts
    found = true;
    local = read.columnInt64(0);
  }
  if (!found) {
    insertLabelRow(db_, element.id(), element.label(), state, globaltime, now_);
    changed_ = true;
  } else if (static_cast<uint64_t>(local) < element.globaltime()) {
    Statement update(
        db_, "UPDATE labels SET label = ?, state = ?, globaltime = ?, localtime = ? WHERE id = ?");
    update.bind(1, element.label())
        .bind(2, static_cast<int32_t>(state))
        .bind(3, globaltime)
        .bind(4, now_)
        .bind(5, element.id());
    update.run();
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
        // A large answer inserts into every index at random places (ids are
        // random): a cache of 32 MiB for this connection keeps those pages
        // in memory instead of reading them again. Nothing is stored.
        db.exec("PRAGMA cache_size = -32768");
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
