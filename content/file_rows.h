// File rows: the tables files and filelabels and the overall size, read and
// written on a connection the caller holds.
//
// The row layer of the content store. Every function works inside the
// caller's connection and, when it writes, inside the caller's transaction.
// A failed statement throws DatabaseError; a getter returns its stated
// default only when there is no row, so "no row" and "the statement failed"
// stay apart. A row stores the path of its copy relative to the database
// directory (paths.h); the functions that take or give absolute paths take
// that directory as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/database.h"
#include "content/records.h"

namespace trellis::content {

// State of a file row (files.state).
enum class FileState : int32_t {
  Expired = 0,   // content removed by an age rule; the row stays with an empty path
  Local = 1,     // the copy lies at files.path
  Pending = 2,   // wanted here, waiting for a download
  Unloaded = 3,  // listed, content not held here
};

// --- Columns of one row; the default when there is no row

FileState fileState(Database& db, const std::string& id);        // Expired
int64_t fileSize(Database& db, const std::string& id);           // 0
std::string fileName(Database& db, const std::string& id);       // ""
std::string fileExtension(Database& db, const std::string& id);  // ""
int64_t fileFtime(Database& db, const std::string& id);          // 0
int64_t fileGlobaltime(Database& db, const std::string& id);     // 0
int64_t fileLocalmtime(Database& db, const std::string& id);     // 0, also for NULL
int64_t fileMtime(Database& db, const std::string& id);          // 0

// The database directory joined with the stored path; "" when there is no
// row or the stored path is empty (an Expired file), so no caller mistakes
// the database directory for a copy.
std::string absolutePath(Database& db, const std::string& databaseDirectory, const std::string& id);
// The id of the first row whose path is the stored form of `absolutePath`;
// "" when there is none or the path does not lie below the directory.
std::string fileIdForPath(Database& db, const std::string& databaseDirectory,
                          const std::string& absolutePath);
// Every row holding that path, in the order SQLite returns them.
std::vector<std::string> fileIdsForPath(Database& db, const std::string& databaseDirectory,
                                        const std::string& absolutePath);

// The record of one file; for an unknown id every field but the id is empty,
// false or 0. The path is "" when the row names no copy (Expired).
ContentFileInfo readFileInfo(Database& db, const std::string& databaseDirectory,
                             const std::string& id);

// The columns of a files row that a peer's version of the file or a received
// copy of it is weighed against (not every column: no size, times but mtime
// and globaltime, or localmtime).
struct StoredFileRow {
  int64_t globaltime = 0;
  int64_t mtime = 0;
  std::string path;  // stored form, "" for none
  FileState state = FileState::Expired;
  std::string name;
  std::string extension;
};
// Reads them with one statement, prepared once for every row a long
// operation reads. False when there is no row; of several rows with the id,
// the last one returned counts. The Database must outlive the reader.
class StoredFileReader {
 public:
  explicit StoredFileReader(Database& db);
  StoredFileReader(const StoredFileReader&) = delete;
  StoredFileReader& operator=(const StoredFileReader&) = delete;

  bool read(const std::string& id, StoredFileRow& row);

 private:
  Statement select_;
};
// The same for one row.
bool readStoredFile(Database& db, const std::string& id, StoredFileRow& row);

// --- Writing rows

// The text of a fresh file id.
std::string newFileId();
// `count` new file ids, their random bytes drawn at once.
std::vector<std::string> newFileIds(size_t count);

// The columns of a new files row. The texts are views of the caller's
// strings, read during the call only.
struct NewFileRow {
  std::string_view id;
  std::string_view path;  // stored form: relative to the database directory, "" for none
  std::string_view name;
  std::string_view extension;
  int64_t size = 0;
  FileState state = FileState::Local;
  int64_t ftime = 0;
  int64_t mtime = 0;
  int64_t globaltime = 0;
  int64_t localtime = 0;
};
// Inserts the row with hash 0; localmtime stays NULL until setLocalMtime.
void insertFileRow(Database& db, const NewFileRow& row);
// The same row with its localmtime, a time the caller has just read
// (milliseconds), in the one statement: what insertFileRow followed by
// writeLocalMtime leaves, without the second look-up by id.
void insertFileRowWithLocalMtime(Database& db, const NewFileRow& row, int64_t localmtime);
// Records the copy lying at `absolutePath` as the new Local file `id`: the
// copy's size and modification time (0 when it cannot be read), `stamp` (the
// new-file stamp) as ftime and globaltime, rowLocaltime(transactionNow) as
// localtime (stored_values.h), and the copy's time as localmtime. Returns
// the size recorded, for the overall size.
int64_t insertLocalFileRow(Database& db, const std::string& databaseDirectory,
                           const std::string& id, const std::string& absolutePath,
                           const std::string& name, const std::string& extension, int64_t stamp,
                           int64_t transactionNow);
// Binds the row to parameters 1 to 11 of an insert that names the columns
// as insertFileRow's does: (id, path, name, extension, size, state, hash,
// ftime, mtime, globaltime, localtime). For a caller with an insert of its
// own, such as the merge's "INSERT OR FAIL".
void bindNewFileRow(Statement& insert, const NewFileRow& row);

// Applies the version stamp rule to one file row: globaltime becomes
// nextVersionStamp(old globaltime, now), localtime rowLocaltime(now). No
// row, no change.
void touchFile(Database& db, const std::string& id, int64_t now);
// Records the modification time of the copy at `absolutePath` (0 when it
// cannot be read) as the row's localmtime.
void setLocalMtime(Database& db, const std::string& id, const std::string& absolutePath);
// The same with a time already read (milliseconds).
void writeLocalMtime(Database& db, const std::string& id, int64_t mtime);
// After the library moved a copy to `absolutePath`. A rename keeps the
// copy's modification time, so a recorded localmtime stays as it is: were it
// refreshed, an edit made on disk that the change check has not seen yet
// would be taken for the library's own write, and a later merge could
// replace the edited copy unkept. A row without one records the copy's.
void setLocalMtimeAfterMove(Database& db, const std::string& id, const std::string& absolutePath);
// The row becomes Unloaded; nothing else changes.
void markUnloaded(Database& db, const std::string& id);
// The row becomes Pending; nothing else changes.
void markPending(Database& db, const std::string& id);
// The row becomes Local with its copy at `absolutePath` (stored relative to
// the database directory) and hash 0; nothing else changes.
void markLocal(Database& db, const std::string& databaseDirectory, const std::string& id,
               const std::string& absolutePath);

// --- Label lists of files (table filelabels)

// A file's label list in stored order; empty for an unknown id.
std::vector<std::string> fileLabels(Database& db, const std::string& id);
// folderLabelOf the file's labels ("Folder/Inbox" without one).
std::string currentFolderLabel(Database& db, const std::string& id);
// Files in any state that carry exactly this label (once per matching row).
std::vector<std::string> fileIdsWithLabel(Database& db, const std::string& label);

// Writes label lists with its two statements prepared once, so an operation
// that writes many lists prepares nothing per file. The Database must
// outlive the writer.
class FileLabelWriter {
 public:
  explicit FileLabelWriter(Database& db);
  FileLabelWriter(const FileLabelWriter&) = delete;
  FileLabelWriter& operator=(const FileLabelWriter&) = delete;

  // Adds one row per label, in order, duplicates kept (no ancestors added).
  void add(const std::string& id, const std::vector<std::string>& labels);
  // Drops the file's rows, then adds these.
  void replace(const std::string& id, const std::vector<std::string>& labels);

 private:
  Statement insert_;
  Statement drop_;
};

// --- The overall size (table overallsize): the bytes of the Local and
// Pending files

// The value of the last row; 0 when the table is empty.
int64_t readOverallSize(Database& db);
// Leaves exactly one row holding `size`.
void writeOverallSize(Database& db, int64_t size);

}  // namespace trellis::content
