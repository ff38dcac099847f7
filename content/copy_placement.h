// Copy placement: where the copy of a file goes in the content folder, and
// the move that puts it there.
//
// The placement layer of the content store. Every folder label maps to one
// directory below the database directory through folderDirectoryFor, and
// every copy lands on a free name there: a path is free when no Local or
// Unloaded row holds it and nothing lies at it on disk (Pending and Expired
// rows do not own the copy at their stored path). Names are confined as
// file_names.h says, so no text from a host or a peer puts a file outside the
// database directory.
//
// Threads: as the row layer, on the caller's connection and thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "content/database.h"
#include "content/write_transaction.h"
#include "foundation/files.h"

namespace trellis::content {

// The directory of a folder label, relative to the database directory. Every
// caller that turns a folder label into a place on disk goes through this
// function, so a label from a host or a peer always names a directory inside
// the database directory: the text after the root is split on "/" and "\",
// empty, "." and ".." components are dropped, NUL becomes "_", each
// component is cut to 255 bytes, a first component that begins with the
// database's file name (paths.h) gets a leading "_", and a label that leaves
// no component gives "Inbox" (the directory of "Folder/Inbox").
std::string folderDirectoryFor(const std::string& folderLabel);

// Whether a row or a file takes the absolute path (see above).
bool isPathTaken(Database& db, const std::string& databaseDirectory,
                 const std::string& absolutePath);

// A free absolute path in the folder's directory for a copy with this name
// (or, for an empty name, the unnamed form with this extension). Reads only.
std::string destinationPathFor(Database& db, const std::string& databaseDirectory,
                               const std::string& name, const std::string& extension,
                               const std::string& folderLabel);

// The first candidate path in the folder's directory for a copy with this
// name that no Local or Unloaded row holds and that is not in `reserved`
// (the paths a batch of moves has already chosen). What lies on disk is not
// looked at: the no-replace move that follows finds a path that is taken
// there, and the next candidate is tried (moveAllToFreeNames), which costs a
// name lookup only where a file actually lies.
std::string destinationPathAvoiding(Database& db, const std::string& databaseDirectory,
                                    const std::string& name, const std::string& extension,
                                    const std::string& folderLabel,
                                    const std::set<std::string>& reserved);

// One copy for moveAllToFreeNames.
struct Placement {
  std::string fileId;
  std::string source;
  std::string name;
  std::string extension;
  std::string folderLabel;
  std::optional<foundation::FileIdentity> identity;  // of the source, when just read
  bool newRow = false;                               // the row is to be made by this transaction
  // Set by moveAllToFreeNames: where the copy went ("" when it did not move)
  // and the errno of the failure.
  std::string destination;
  int error = 0;
};

// Moves every copy onto a free path of its folder's directory, as
// moveToFreeName does, none onto a path an earlier one of the call chose:
// all moves are journaled with one sync, then made; a move that meets a file
// that appeared meanwhile takes the next free path (journaled and synced on
// its own). Throws DatabaseError when the journal cannot be written.
void moveAllToFreeNames(WriteTransaction& transaction, std::vector<Placement>& placements);

// Moves `source`, the copy of file `fileId`, onto a free path of the
// folder's directory below the transaction's database directory, never
// replacing a file: when a file appears at the chosen path before the move,
// the next free path is taken. The move goes through the transaction, so a
// rollback (or the configure after a crash) moves the file back. Returns the
// destination, or "" when the move failed (errno set). Throws DatabaseError
// when the transaction cannot journal the move.
std::string moveToFreeName(WriteTransaction& transaction, const std::string& fileId,
                           const std::string& source, const std::string& name,
                           const std::string& extension, const std::string& folderLabel);

// Test seam: runs in moveToFreeName between choosing a free path and moving
// onto it (null removes it).
void setBeforeMoveHookForTesting(void (*hook)(const std::string& destination));

}  // namespace trellis::content
