// Copies set aside for deletion.
//
// A writing operation that deletes a content file's copy does not unlink it
// inside its transaction: it renames the copy to a hidden name in the database
// directory: the database's file name, "-trash-" and the file's id (see
// WriteTransaction::setAsideCopy). After COMMIT the hidden file is unlinked;
// on ROLLBACK it is renamed back. A crash between the two leaves the hidden
// file behind. The change journal (change_journal.h) decides such copies
// first; recoverSetAsideCopies (run by trellis_configure after it) handles
// what remains, deciding from the database what each copy was.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace trellis::content {

// Whether a name in the database directory is that of a set-aside copy.
bool isSetAsideName(std::string_view name);

// The hidden name for a copy of `fileId`, or "" when the id cannot be part of
// a file name (empty, too long, or holding "/", "\" or NUL).
std::string setAsidePath(const std::string& databaseDirectory, const std::string& fileId);

// Renames the copy at `path` to `hiddenPath` without replacing anything.
// False when the rename failed (or the failure seam is on); errno is set.
bool setAsideFile(const std::string& path, const std::string& hiddenPath);

// Looks at every set-aside copy left in the database directory by an
// operation that did not finish. When the file's row in `databasePath` is
// still Local at a path where nothing lies (the operation was rolled back),
// the copy is renamed back there; otherwise (the deletion was committed) it is
// unlinked. When the database exists but cannot be read, the copies are kept
// for a later run and one Error line is logged. Copies at the paths in
// `leaveAlone` (named by changes the journal still keeps) are not touched.
// Reads the database only when there is a leftover; never creates it.
void recoverSetAsideCopies(const std::string& databaseDirectory, const std::string& databasePath,
                           const std::set<std::string>& leaveAlone);

// Test seam: while on, setAsideFile fails with EACCES.
void setSetAsideFailureForTesting(bool fail);

}  // namespace trellis::content
