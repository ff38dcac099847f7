// The change journal's lines (change_journal.h): what one line records and
// the line codec, writing a record as a line and reading a line back.
//
// The file is text, one record per line, words separated by one space:
//   begin                                     a transaction's section starts
//   before <id> <facts>                       its row before the first change
//   move <id> <device> <inode> <from> <to>    a change about to be made
//   aside <id> <device> <inode> <from> <to>
//   after <id> <facts>                        its row as COMMIT will leave it
//   commit                                    COMMIT runs next
//   rolled-back                               the section did not commit
// <facts> is "-" for no row, else the state and the stored path. A text word
// is "=" and the text with each control byte, space, "%" and DEL written as
// "%XX"; a path below the database directory is "@" and its relative form in
// the same escaping, so the journal still names the right files when the
// directory is reached by another path or was renamed (the first account
// takes over "default"). A line without its line feed was cut off by a crash
// and is ignored (journal_parser.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/files.h"

namespace trellis::content {

enum class FileChangeKind {
  Move,      // a copy moved (into the content folder, to another folder or name)
  SetAside,  // a copy renamed to its set-aside name, to be unlinked after COMMIT
};

// One file change of a transaction.
struct FileChange {
  FileChangeKind kind = FileChangeKind::Move;
  std::string fileId;                 // the row the copy belongs to
  std::string from;                   // where the file was
  std::string to;                     // where it goes: always below the database directory
  foundation::FileIdentity identity;  // of the file, read before the change
};

// What the journal records of one file's row.
struct RowFacts {
  bool exists = false;
  int64_t state = 0;
  std::string path;  // stored form
  bool operator==(const RowFacts&) const = default;
};

// The lines, each with its line feed. Paths are written relative to
// `databaseDirectory` when they lie below it.
std::string journalBeginLine();
std::string journalBeforeLine(const std::string& fileId, const RowFacts& facts);
std::string journalChangeLine(const std::string& databaseDirectory, const FileChange& change);
std::string journalAfterLine(const std::string& fileId, const RowFacts& facts);
std::string journalCommitLine();
std::string journalRolledBackLine();

// One line read back: its kind, and what it names (the file id and facts of
// a before or after line, the change of a move or aside line).
struct JournalLine {
  enum class Kind { Begin, Before, Change, After, Commit, RolledBack };
  Kind kind = Kind::Begin;
  std::string fileId;
  RowFacts facts;
  FileChange change;
};

// Reads one line, without its line feed; false when it is not one of the
// lines above, or is a change whose new path lies outside
// `databaseDirectory` (no transaction writes one).
bool parseJournalLine(const std::string& databaseDirectory, std::string_view line,
                      JournalLine& parsed);

}  // namespace trellis::content
