// What a crash test compares: everything a content store keeps under one
// root (the rows of its database and every file on disk), read from outside
// the library.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace crash {

struct FileRowState {
  std::string id;
  std::string path, name, extension;
  int64_t size = 0, state = 0, hash = 0, ftime = 0, mtime = 0, globaltime = 0, localtime = 0;
  std::string localmtime;           // "NULL" when unset
  std::vector<std::string> labels;  // filelabels, in rowid order
};

struct DiskFile {
  int64_t size = 0;
  int64_t mtime = 0;
  std::string contents;
};

struct StoreState {
  std::string integrity;  // PRAGMA integrity_check, "ok" when sound
  std::vector<FileRowState> files;
  std::vector<std::string> labels;       // label rows, one text each
  std::vector<std::string> otherRows;    // id, overallsize, synclog, stray filelabels
  std::map<std::string, DiskFile> disk;  // regular files below the root, by relative path
  std::string error;                     // why the database could not be read
};

// Reads the store under `root` whose database directory is root + "/" +
// account. The database file itself and SQLite's temporary directory are
// left out of `disk`. Opening the database lets SQLite roll back a journal a
// killed writer left, as any reader would.
StoreState readStoreState(const std::string& root, const std::string& account);

// One line per row and per file, sorted, for comparing two states: ids not
// in `knownIds` (new rows, whose ids are random) are written as "*".
std::vector<std::string> describe(const StoreState& state, const std::set<std::string>& knownIds);
std::set<std::string> idsOf(const StoreState& state);

// What must hold after every recovery: the database is sound; every Local
// row's copy is present with its recorded size; every file in the content
// folder is the copy of a Local row or one the test put there (`dropped`,
// relative to the database directory); nothing of an unfinished operation is
// left beside the database. One text per fault.
std::vector<std::string> checkInvariants(const StoreState& state, const std::string& account,
                                         const std::set<std::string>& dropped);

// The lines of `actual` missing from `expected` ("-") and extra ("+").
std::string diffLines(const std::vector<std::string>& expected,
                      const std::vector<std::string>& actual);

// Copies a directory tree, keeping each file's modification time.
void copyTree(const std::string& from, const std::string& to);

}  // namespace crash
