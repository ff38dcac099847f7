// Sync rows: what the sync engine reads and writes of the content database
// beyond single columns, on a connection the caller holds: the rows changed
// since a time (metadata answers), the Pending rows in the order
// file-existence requests list them, the statements of a metadata merge, and
// the sync log (table synclog).
//
// The row layer of the content store, as file_rows.h and label_rows.h: every
// function works inside the caller's connection and, when it writes, inside
// the caller's transaction, and throws DatabaseError when a statement fails.
// Nothing here knows a wire message; the sync engine builds and reads those
// from these rows and makes the decisions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/database.h"
#include "content/file_rows.h"
#include "content/label_rows.h"

// --- Rows changed since a time

// A files row as a metadata answer carries it, with its label list in stored
// order.
struct ChangedFileRow {
  std::string id;
  int64_t size = 0;
  std::string name;
  std::string extension;
  int64_t ftime = 0;
  int64_t mtime = 0;
  int64_t globaltime = 0;
  FileState state = FileState::Expired;
  std::vector<std::string> labels;
};

// A labels row as a metadata answer carries it.
struct ChangedLabelRow {
  std::string id;
  std::string label;
  LabelState state = LabelState::Deleted;
  int64_t globaltime = 0;
};

// The files and labels rows of a localtime selection, merged into one
// sequence in ascending localtime, ties in table order (rowid), the files
// first at equal localtime; so a page can be cut between two values and a
// value split at a row. Read with the indexes on localtime, without a sort.
// The Database must outlive the cursor.
class ChangedRows {
 public:
  enum class Selection {
    From,  // localtime at or after the value
    At,    // localtime equal to the value
  };
  ChangedRows(Database& db, Selection selection, int64_t localtime);
  ChangedRows(const ChangedRows&) = delete;
  ChangedRows& operator=(const ChangedRows&) = delete;

  bool atEnd() const { return !fileRow_ && !labelRow_; }
  // Whether the current row is a files row (else a labels row). Not at the
  // end.
  bool atFile() const;
  // The current row's localtime and rowid. Not at the end.
  int64_t localtime() const;
  int64_t rowid() const;

  // The current row, read into the cursor's own row (with the file's label
  // list), which the caller may move from until the next read. atFile() for
  // readFile, not for readLabel.
  ChangedFileRow& readFile();
  ChangedLabelRow& readLabel();
  // Moves on to the next row.
  void advance();

 private:
  Statement files_;
  Statement labels_;
  Statement fileLabels_;
  bool fileRow_ = false;
  bool labelRow_ = false;
  ChangedFileRow file_;
  ChangedLabelRow label_;
};

// The smallest localtime at or after `since` among the files and labels
// rows; none when no row has one.
std::optional<int64_t> firstLocaltimeFrom(Database& db, int64_t since);

// Moves the rows of localtime `localtime` that lie after `afterRowid` in
// table order to localtime `stamp`; nothing else changes.
void restampFilesAfter(Database& db, int64_t stamp, int64_t localtime, int64_t afterRowid);
void restampLabelsAfter(Database& db, int64_t stamp, int64_t localtime, int64_t afterRowid);

// --- The Pending rows

// A Pending file as a file-existence request lists it.
struct PendingRow {
  std::string id;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t ftime = 0;
};

// The Pending rows in the order requests list them: newest ftime first, ties
// by id; without the files labelled exactly "Folder/Trash" when `exceptTrash`.
// Read with one statement, all of them, or only those after a position
// (ftime, id) in that order, or only those up to and including it. The
// Database must outlive the cursor.
class PendingRows {
 public:
  enum class Range { All, After, UpTo };
  PendingRows(Database& db, bool exceptTrash, Range range, int64_t ftime = 0,
              const std::string& id = std::string());
  PendingRows(const PendingRows&) = delete;
  PendingRows& operator=(const PendingRows&) = delete;

  // The next row into `row`; false at the end.
  bool next(PendingRow& row);

 private:
  Statement select_;
};

// The number of Pending files.
int64_t countPendingRows(Database& db);

// ContentStore::selectPendingIds: the Pending files, newest ftime first; with
// exceptTrash those that do not carry exactly "Folder/Trash", in database
// order.
std::vector<std::string> selectPendingIds(Database& db, bool exceptTrash);

// --- A metadata merge

// The files statements a merge runs for each element of an answer, each
// prepared once for all of them. The Database must outlive the object.
class MergedFileRows {
 public:
  explicit MergedFileRows(Database& db);
  MergedFileRows(const MergedFileRows&) = delete;
  MergedFileRows& operator=(const MergedFileRows&) = delete;

  // Inserts the row with hash 0 unless its id is taken ("INSERT OR FAIL"):
  // false then, and nothing is written. A taken id is how a row met again is
  // found, so it throws nothing; any other failure throws.
  bool insertUnlessPresent(const NewFileRow& row);
  // StoredFileReader::read.
  bool read(const std::string& id, StoredFileRow& row) { return reader_.read(id, row); }
  // Gives the row of `row.id` every column NewFileRow names (path to
  // localtime); hash and localmtime stay.
  void update(const NewFileRow& row);

 private:
  Statement insert_;
  Statement update_;
  StoredFileReader reader_;
};

// Gives this connection a page cache of 32 MiB (nothing is stored): a large
// answer inserts into every index at random places (ids are random), and
// those pages then stay in memory instead of being read again.
void enlargePageCacheForMerge(Database& db);

// --- The sync log (table synclog): one row per peer database

// ContentStore::replaceSyncLog: leaves exactly one row for `databaseId`,
// holding `synctime`.
void replaceSyncLog(Database& db, const std::string& databaseId, int64_t synctime);
// Removes every row of `databaseId`.
void removeFromSyncLog(Database& db, const std::string& databaseId);
// The synctime of the last row returned for `databaseId`; 0 when there is
// none.
int64_t readSyncTime(Database& db, const std::string& databaseId);
// The distinct database ids of the log, the one written longest ago first
// (lowest rowid).
std::vector<std::string> readSyncLogIds(Database& db);
