// Putting the files of a transaction back, and the recovery that
// trellis_configure runs over the change journal (change_journal.h) after a
// crash: each transaction it holds is decided (journal_decision.h), what
// committed is finished and what did not is undone.
//
// Undoing runs newest first, and a file goes back only when the file recorded
// (by identity) lies at the new path and nothing lies at the old one, so
// undoing twice (a crash during recovery) does no harm. A change that cannot
// be undone, and every older change that shares a path or a file with it,
// stays in the journal, marked rolled back, for the next configure.
//
// Threads: one at a time, on the caller's thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "content/journal_lines.h"

namespace trellis::content {

// Paths and files of changes that could not be undone: an older change that
// shares one of them depends on it and is not undone either.
class UndoBarrier {
 public:
  bool holds(const FileChange& change) const;
  void add(const FileChange& change);

 private:
  std::set<std::string> paths_;
  std::set<std::string> fileIds_;
};

struct UndoOutcome {
  std::vector<FileChange> kept;      // not undone, oldest first
  size_t undone = 0;                 // files moved back
  std::vector<std::string> putBack;  // where they went back to, newest change first
  std::string failure;               // why the first change kept could not be undone
};

// Undoes `changes` (given oldest first) newest first, as described above,
// leaving alone every change the barrier holds and adding those it keeps.
UndoOutcome undoFileChanges(const std::vector<FileChange>& changes, UndoBarrier& barrier);

// What recovery leaves for the set-aside recovery (set_aside.h).
struct JournalRecovery {
  // The journal could not be read, or the rows not: every set-aside copy is
  // left where it is.
  bool keepAllSetAside = false;
  // Set-aside copies that changes kept in the journal still name.
  std::set<std::string> keptSetAside;
  // Where files were put back: the places operations that did not commit
  // had taken them from (a host's source file, a received file in the
  // incoming directory, a copy's old path).
  std::vector<std::string> putBack;
};

// Run by trellis_configure before the set-aside recovery: decides each
// transaction the journal in `databaseDirectory` holds, from the rows of
// `databasePath` (holding the write lock while it works, so no other writer
// runs meanwhile), finishes what committed (unlinks its set-aside copies) and
// undoes what did not. Removes the journal, or rewrites it with the changes
// that could not be undone (one Error line); an empty journal is left as it
// is. Never creates the database.
JournalRecovery recoverChangeJournal(const std::string& databaseDirectory,
                                     const std::string& databasePath);

}  // namespace trellis::content
