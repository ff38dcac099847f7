#include "content/file_rows.h"

#include "content/labels.h"
#include "content/paths.h"
#include "content/stored_values.h"
#include "foundation/files.h"
#include "foundation/random.h"

using trellis::foundation::FileStatus;
using trellis::foundation::fillRandomBytes;
using trellis::foundation::getFileStatus;
using trellis::foundation::Id128;
using trellis::foundation::newRandomId;
using trellis::foundation::toHexString;

namespace trellis::content {

namespace {

constexpr char kSelectLocalmtimeSql[] = "SELECT localmtime FROM files WHERE id = ?";
constexpr char kSelectIdForPathSql[] = "SELECT id FROM files WHERE path = ?";

}  // namespace

// --- Columns

FileState fileState(Database& db, const std::string& id) {
  return static_cast<FileState>(queryInt64(db, "SELECT state FROM files WHERE id = ?", id));
}

int64_t fileSize(Database& db, const std::string& id) {
  return queryInt64(db, "SELECT size FROM files WHERE id = ?", id);
}

std::string fileName(Database& db, const std::string& id) {
  return queryText(db, "SELECT name FROM files WHERE id = ?", id);
}

std::string fileExtension(Database& db, const std::string& id) {
  return queryText(db, "SELECT extension FROM files WHERE id = ?", id);
}

int64_t fileFtime(Database& db, const std::string& id) {
  return queryInt64(db, "SELECT ftime FROM files WHERE id = ?", id);
}

int64_t fileGlobaltime(Database& db, const std::string& id) {
  return queryInt64(db, "SELECT globaltime FROM files WHERE id = ?", id);
}

int64_t fileLocalmtime(Database& db, const std::string& id) {
  return queryInt64(db, kSelectLocalmtimeSql, id);
}

int64_t fileMtime(Database& db, const std::string& id) {
  return queryInt64(db, "SELECT mtime FROM files WHERE id = ?", id);
}

std::string absolutePath(Database& db, const std::string& databaseDirectory,
                         const std::string& id) {
  const std::string stored = queryText(db, "SELECT path FROM files WHERE id = ?", id);
  return stored.empty() ? std::string() : pathJoin(databaseDirectory, stored);
}

std::string fileIdForPath(Database& db, const std::string& databaseDirectory,
                          const std::string& absolutePath) {
  const std::string relative = relativePath(databaseDirectory, absolutePath);
  if (relative.empty()) return std::string();
  return queryText(db, kSelectIdForPathSql, relative);
}

std::vector<std::string> fileIdsForPath(Database& db, const std::string& databaseDirectory,
                                        const std::string& absolutePath) {
  std::vector<std::string> ids;
  const std::string relative = relativePath(databaseDirectory, absolutePath);
  if (relative.empty()) return ids;
  Statement statement(db, kSelectIdForPathSql);
  statement.bind(1, relative);
  while (statement.step()) ids.push_back(statement.columnText(0));
  return ids;
}

ContentFileInfo readFileInfo(Database& db, const std::string& databaseDirectory,
                             const std::string& id) {
  ContentFileInfo info;
  info.id = id;
  info.path = absolutePath(db, databaseDirectory, id);
  const FileState state = fileState(db, id);
  info.isRemote = state == FileState::Pending || state == FileState::Unloaded;
  info.name = fileName(db, id);
  info.extension = fileExtension(db, id);
  info.ftime = fileFtime(db, id);
  info.size = fileSize(db, id);
  return info;
}

StoredFileReader::StoredFileReader(Database& db)
    : select_(db,
              "SELECT globaltime, mtime, path, state, name, extension FROM files WHERE id = ?") {}

bool StoredFileReader::read(const std::string& id, StoredFileRow& row) {
  select_.bind(1, id);
  bool found = false;
  while (select_.step()) {  // the last row returned counts
    found = true;
    row.globaltime = select_.columnInt64(0);
    row.mtime = select_.columnInt64(1);
    row.path = select_.columnText(2);
    row.state = static_cast<FileState>(select_.columnInt64(3));
    row.name = select_.columnText(4);
    row.extension = select_.columnText(5);
  }
  return found;
}

bool readStoredFile(Database& db, const std::string& id, StoredFileRow& row) {
  return StoredFileReader(db).read(id, row);
}

// --- Writing rows

std::string newFileId() { return newRandomId(); }

std::vector<std::string> newFileIds(size_t count) {
  std::vector<Id128> bytes(count);
  if (count > 0) fillRandomBytes(bytes.data(), count * sizeof(Id128));
  std::vector<std::string> ids;
  ids.reserve(count);
  for (const Id128& id : bytes) ids.push_back(toHexString(id));
  return ids;
}

void insertFileRow(Database& db, const NewFileRow& row) {
  Statement insert(db,
                   "INSERT INTO files(id, path, name, extension, size, state, hash, ftime, mtime, "
                   "globaltime, localtime) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  bindNewFileRow(insert, row);
  insert.run();
}

void insertFileRowWithLocalMtime(Database& db, const NewFileRow& row, int64_t localmtime) {
  Statement insert(db,
                   "INSERT INTO files(id, path, name, extension, size, state, hash, ftime, mtime, "
                   "globaltime, localtime, localmtime) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  bindNewFileRow(insert, row);
  insert.bind(12, localmtime).run();
}

int64_t insertLocalFileRow(Database& db, const std::string& databaseDirectory,
                           const std::string& id, const std::string& absolutePath,
                           const std::string& name, const std::string& extension, int64_t stamp,
                           int64_t transactionNow) {
  FileStatus status{};
  if (!getFileStatus(absolutePath, status)) status = FileStatus{0, 0, 0};
  insertFileRow(db, {.id = id,
                     .path = relativePath(databaseDirectory, absolutePath),
                     .name = name,
                     .extension = extension,
                     .size = status.size,
                     .state = FileState::Local,
                     .ftime = stamp,
                     .mtime = int64_t{status.mtime} * 1000,
                     .globaltime = stamp,
                     .localtime = rowLocaltime(transactionNow)});
  setLocalMtime(db, id, absolutePath);
  return status.size;
}

void bindNewFileRow(Statement& insert, const NewFileRow& row) {
  insert.bind(1, row.id)
      .bind(2, row.path)
      .bind(3, row.name)
      .bind(4, row.extension)
      .bind(5, row.size)
      .bind(6, static_cast<int32_t>(row.state))
      .bind(7, int64_t{0})  // hash: reserved
      .bind(8, row.ftime)
      .bind(9, row.mtime)
      .bind(10, row.globaltime)
      .bind(11, row.localtime);
}

void touchFile(Database& db, const std::string& id, int64_t now) {
  Statement update(db, "UPDATE files SET globaltime = ?, localtime = ? WHERE id = ?");
  const int64_t stamp = nextVersionStamp(fileGlobaltime(db, id), now);
  update.bind(1, stamp).bind(2, rowLocaltime(now)).bind(3, id).run();
}

void setLocalMtime(Database& db, const std::string& id, const std::string& absolutePath) {
  FileStatus status;
  writeLocalMtime(db, id, getFileStatus(absolutePath, status) ? int64_t{status.mtime} * 1000 : 0);
}

void writeLocalMtime(Database& db, const std::string& id, int64_t mtime) {
  Statement update(db, "UPDATE files SET localmtime = ? WHERE id = ?");
  update.bind(1, mtime).bind(2, id).run();
}

void setLocalMtimeAfterMove(Database& db, const std::string& id, const std::string& absolutePath) {
  Statement read(db, kSelectLocalmtimeSql);
  read.bind(1, id);
  if (read.step() && !read.columnIsNull(0)) return;
  setLocalMtime(db, id, absolutePath);
}

void markUnloaded(Database& db, const std::string& id) {
  Statement update(db, "UPDATE files SET state = 3 WHERE id = ?");
  update.bind(1, id).run();
}

void markPending(Database& db, const std::string& id) {
  Statement update(db, "UPDATE files SET state = 2 WHERE id = ?");
  update.bind(1, id);
  update.run();
}

void markLocal(Database& db, const std::string& databaseDirectory, const std::string& id,
               const std::string& absolutePath) {
  Statement update(db, "UPDATE files SET path = ?, state = 1, hash = ? WHERE id = ?");
  update.bind(1, relativePath(databaseDirectory, absolutePath)).bind(2, int64_t{0}).bind(3, id);
  update.run();
}

// --- Label lists of files

std::vector<std::string> fileLabels(Database& db, const std::string& id) {
  std::vector<std::string> labels;
  Statement select(db, "SELECT label FROM filelabels WHERE id = ?");
  select.bind(1, id);
  while (select.step()) labels.push_back(select.columnText(0));
  return labels;
}

std::string currentFolderLabel(Database& db, const std::string& id) {
  return folderLabelOf(fileLabels(db, id));
}

std::vector<std::string> fileIdsWithLabel(Database& db, const std::string& label) {
  std::vector<std::string> ids;
  Statement select(db,
                   "SELECT files.id FROM files, filelabels WHERE files.id = filelabels.id AND "
                   "filelabels.label = ?");
  select.bind(1, label);
  while (select.step()) ids.push_back(select.columnText(0));
  return ids;
}

FileLabelWriter::FileLabelWriter(Database& db)
    : insert_(db, "INSERT INTO filelabels(id, label) VALUES(?, ?)"),
      drop_(db, "DELETE FROM filelabels WHERE id = ?") {}

void FileLabelWriter::add(const std::string& id, const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    insert_.bind(1, id).bind(2, label);
    insert_.run();
  }
}

void FileLabelWriter::replace(const std::string& id, const std::vector<std::string>& labels) {
  drop_.bind(1, id);
  drop_.run();
  add(id, labels);
}

// --- The overall size

int64_t readOverallSize(Database& db) {
  Statement statement(db, "SELECT size FROM overallsize");
  int64_t size = 0;
  while (statement.step()) size = statement.columnInt64(0);
  return size;
}

void writeOverallSize(Database& db, int64_t size) {
  Statement(db, "DELETE FROM overallsize").run();
  Statement insert(db, "INSERT INTO overallsize(size) VALUES(?)");
  insert.bind(1, size).run();
}

}  // namespace trellis::content
