#include "content/sync_rows.h"

#include <sqlite3.h>

#include "content/labels.h"

namespace {

// Rows in ascending localtime, ties in table order.
constexpr const char kChangedFilesSql[] =
    "SELECT files.id, files.size, files.name, files.extension, files.ftime, files.mtime, "
    "files.globaltime, files.state, files.localtime, files.rowid FROM files WHERE "
    "files.localtime >= ? ORDER BY files.localtime, files.rowid";
constexpr const char kChangedLabelsSql[] =
    "SELECT id, label, state, globaltime, localtime, rowid FROM labels WHERE localtime >= ? "
    "ORDER BY localtime, rowid";
// The rows of one localtime value.
constexpr const char kValueFilesSql[] =
    "SELECT files.id, files.size, files.name, files.extension, files.ftime, files.mtime, "
    "files.globaltime, files.state, files.localtime, files.rowid FROM files WHERE "
    "files.localtime = ? ORDER BY files.rowid";
constexpr const char kValueLabelsSql[] =
    "SELECT id, label, state, globaltime, localtime, rowid FROM labels WHERE localtime = ? "
    "ORDER BY rowid";
constexpr const char kFileLabelsSql[] = "SELECT label FROM filelabels WHERE id = ?";
constexpr const char kFirstFileLocaltimeSql[] =
    "SELECT MIN(localtime) FROM files WHERE localtime >= ?";
constexpr const char kFirstLabelLocaltimeSql[] =
    "SELECT MIN(localtime) FROM labels WHERE localtime >= ?";
constexpr const char kRestampFilesSql[] =
    "UPDATE files SET localtime = ? WHERE localtime = ? AND rowid > ?";
constexpr const char kRestampLabelsSql[] =
    "UPDATE labels SET localtime = ? WHERE localtime = ? AND rowid > ?";
constexpr int kFileLocaltimeColumn = 8;
constexpr int kFileRowidColumn = 9;
constexpr int kLabelLocaltimeColumn = 4;
constexpr int kLabelRowidColumn = 5;

// The Pending rows in request order, all, after a position, or up to and
// including it; the forms that leave out the files labelled exactly
// "Folder/Trash" bind that label to ?3.
constexpr const char kPendingSql[] =
    "SELECT id, size, mtime, ftime FROM files WHERE state = 2 ORDER BY ftime DESC, id";
constexpr const char kPendingAfterSql[] =
    "SELECT id, size, mtime, ftime FROM files WHERE state = 2 AND (ftime < ?1 OR (ftime = ?1 AND "
    "id > ?2)) ORDER BY ftime DESC, id";
constexpr const char kPendingUpToSql[] =
    "SELECT id, size, mtime, ftime FROM files WHERE state = 2 AND (ftime > ?1 OR (ftime = ?1 AND "
    "id <= ?2)) ORDER BY ftime DESC, id";
constexpr const char kForcedPendingSql[] =
    "SELECT DISTINCT files.id, files.size, files.mtime, files.ftime FROM files LEFT JOIN "
    "filelabels ON files.id = filelabels.id AND filelabels.label == ?3 WHERE filelabels.id is "
    "null AND files.state = 2 ORDER BY files.ftime DESC, files.id";
constexpr const char kForcedPendingAfterSql[] =
    "SELECT DISTINCT files.id, files.size, files.mtime, files.ftime FROM files LEFT JOIN "
    "filelabels ON files.id = filelabels.id AND filelabels.label == ?3 WHERE filelabels.id is "
    "null AND files.state = 2 AND (files.ftime < ?1 OR (files.ftime = ?1 AND files.id > ?2)) "
    "ORDER BY files.ftime DESC, files.id";
constexpr const char kForcedPendingUpToSql[] =
    "SELECT DISTINCT files.id, files.size, files.mtime, files.ftime FROM files LEFT JOIN "
    "filelabels ON files.id = filelabels.id AND filelabels.label == ?3 WHERE filelabels.id is "
    "null AND files.state = 2 AND (files.ftime > ?1 OR (files.ftime = ?1 AND files.id <= ?2)) "
    "ORDER BY files.ftime DESC, files.id";

const char* pendingSql(bool exceptTrash, PendingRows::Range range) {
  switch (range) {
    case PendingRows::Range::After:
      return exceptTrash ? kForcedPendingAfterSql : kPendingAfterSql;
    case PendingRows::Range::UpTo:
      return exceptTrash ? kForcedPendingUpToSql : kPendingUpToSql;
    case PendingRows::Range::All:
      break;
  }
  return exceptTrash ? kForcedPendingSql : kPendingSql;
}

constexpr const char kInsertMergedFileSql[] =
    "INSERT OR FAIL INTO files(id, path, name, extension, size, state, hash, ftime, mtime, "
    "globaltime, localtime) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char kUpdateMergedFileSql[] =
    "UPDATE files SET path = ?, name = ?, extension = ?, size = ?, state = ?, ftime = ?, "
    "mtime = ?, globaltime = ?, localtime = ? WHERE id = ?";

}  // namespace

// --- Rows changed since a time

ChangedRows::ChangedRows(Database& db, Selection selection, int64_t localtime)
    : files_(db, selection == Selection::From ? kChangedFilesSql : kValueFilesSql),
      labels_(db, selection == Selection::From ? kChangedLabelsSql : kValueLabelsSql),
      fileLabels_(db, kFileLabelsSql) {
  files_.bind(1, localtime);
  labels_.bind(1, localtime);
  fileRow_ = files_.step();
  labelRow_ = labels_.step();
}

bool ChangedRows::atFile() const {
  return fileRow_ && (!labelRow_ || files_.columnInt64(kFileLocaltimeColumn) <=
                                        labels_.columnInt64(kLabelLocaltimeColumn));
}

int64_t ChangedRows::localtime() const {
  return atFile() ? files_.columnInt64(kFileLocaltimeColumn)
                  : labels_.columnInt64(kLabelLocaltimeColumn);
}

int64_t ChangedRows::rowid() const {
  return atFile() ? files_.columnInt64(kFileRowidColumn) : labels_.columnInt64(kLabelRowidColumn);
}

ChangedFileRow& ChangedRows::readFile() {
  file_.id = files_.columnText(0);
  file_.size = files_.columnInt64(1);
  file_.name = files_.columnText(2);
  file_.extension = files_.columnText(3);
  file_.ftime = files_.columnInt64(4);
  file_.mtime = files_.columnInt64(5);
  file_.globaltime = files_.columnInt64(6);
  file_.state = static_cast<FileState>(files_.columnInt64(7));
  file_.labels.clear();
  fileLabels_.bind(1, file_.id);
  while (fileLabels_.step()) file_.labels.push_back(fileLabels_.columnText(0));
  fileLabels_.reset();
  return file_;
}

ChangedLabelRow& ChangedRows::readLabel() {
  label_.id = labels_.columnText(0);
  label_.label = labels_.columnText(1);
  label_.state = static_cast<LabelState>(labels_.columnInt64(2));
  label_.globaltime = labels_.columnInt64(3);
  return label_;
}

void ChangedRows::advance() {
  if (atFile()) {
    fileRow_ = files_.step();
  } else {
    labelRow_ = labels_.step();
  }
}

std::optional<int64_t> firstLocaltimeFrom(Database& db, int64_t since) {
  std::optional<int64_t> first;
  for (const char* sql : {kFirstFileLocaltimeSql, kFirstLabelLocaltimeSql}) {
    Statement select(db, sql);
    select.bind(1, since);
    if (select.step() && !select.columnIsNull(0)) {
      const int64_t value = select.columnInt64(0);
      if (!first || value < *first) first = value;
    }
  }
  return first;
}

void restampFilesAfter(Database& db, int64_t stamp, int64_t localtime, int64_t afterRowid) {
  Statement files(db, kRestampFilesSql);
  files.bind(1, stamp).bind(2, localtime).bind(3, afterRowid);
  files.run();
}

void restampLabelsAfter(Database& db, int64_t stamp, int64_t localtime, int64_t afterRowid) {
  Statement labels(db, kRestampLabelsSql);
  labels.bind(1, stamp).bind(2, localtime).bind(3, afterRowid);
  labels.run();
}

// --- The Pending rows

PendingRows::PendingRows(Database& db, bool exceptTrash, Range range, int64_t ftime,
                         const std::string& id)
    : select_(db, pendingSql(exceptTrash, range)) {
  if (range != Range::All) select_.bind(1, ftime).bind(2, id);
  if (exceptTrash) select_.bind(3, kTrashLabel);
}

bool PendingRows::next(PendingRow& row) {
  if (!select_.step()) return false;
  row.id = select_.columnText(0);
  row.size = select_.columnInt64(1);
  row.mtime = select_.columnInt64(2);
  row.ftime = select_.columnInt64(3);
  return true;
}

int64_t countPendingRows(Database& db) {
  Statement select(db, "SELECT COUNT(*) FROM files WHERE state = 2");
  return select.step() ? select.columnInt64(0) : 0;
}

std::vector<std::string> selectPendingIds(Database& db, bool exceptTrash) {
  std::vector<std::string> ids;
  if (exceptTrash) {
    Statement select(db,
                     "SELECT DISTINCT files.id FROM files LEFT JOIN filelabels ON files.id = "
                     "filelabels.id AND filelabels.label == ? WHERE filelabels.id is null AND "
                     "files.state = 2");
    select.bind(1, kTrashLabel);
    while (select.step()) ids.push_back(select.columnText(0));
  } else {
    Statement select(db, "SELECT id FROM files WHERE state = 2 ORDER BY ftime DESC");
    while (select.step()) ids.push_back(select.columnText(0));
  }
  return ids;
}

// --- A metadata merge

MergedFileRows::MergedFileRows(Database& db)
    : insert_(db, kInsertMergedFileSql), update_(db, kUpdateMergedFileSql), reader_(db) {}

bool MergedFileRows::insertUnlessPresent(const NewFileRow& row) {
  bindNewFileRow(insert_, row);
  const bool inserted = insert_.runUnless(SQLITE_CONSTRAINT_PRIMARYKEY);
  if (!inserted) insert_.reset();
  return inserted;
}

void MergedFileRows::update(const NewFileRow& row) {
  update_.bind(1, row.path)
      .bind(2, row.name)
      .bind(3, row.extension)
      .bind(4, row.size)
      .bind(5, static_cast<int32_t>(row.state))
      .bind(6, row.ftime)
      .bind(7, row.mtime)
      .bind(8, row.globaltime)
      .bind(9, row.localtime)
      .bind(10, row.id);
  update_.run();
}

void enlargePageCacheForMerge(Database& db) { db.exec("PRAGMA cache_size = -32768"); }

// --- The sync log

void replaceSyncLog(Database& db, const std::string& databaseId, int64_t synctime) {
  Statement remove(db, "DELETE FROM synclog WHERE corbelanid = ?");
  remove.bind(1, databaseId);
  remove.run();
  Statement insert(db, "INSERT INTO synclog(corbelanid, synctime) VALUES(?, ?)");
  insert.bind(1, databaseId).bind(2, synctime);
  insert.run();
}

void removeFromSyncLog(Database& db, const std::string& databaseId) {
  Statement remove(db, "DELETE FROM synclog WHERE corbelanid = ?");
  remove.bind(1, databaseId);
  remove.run();
}

int64_t readSyncTime(Database& db, const std::string& databaseId) {
  Statement select(db, "SELECT synctime FROM synclog WHERE corbelanid = ?");
  select.bind(1, databaseId);
  int64_t last = 0;
  while (select.step()) last = select.columnInt64(0);  // the last row counts
  return last;
}

std::vector<std::string> readSyncLogIds(Database& db) {
  std::vector<std::string> ids;
  Statement select(db, "SELECT corbelanid FROM synclog GROUP BY corbelanid ORDER BY MIN(rowid)");
  while (select.step()) ids.push_back(select.columnText(0));
  return ids;
}
