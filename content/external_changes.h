// Noticing changes made to the content folder behind the library's back,
// one row at a time, inside a writing operation.
#pragma once

#include <string>

#include "content/write_transaction.h"

namespace trellis::content {

// Brings one Local or Unloaded row in line with the disk, inside the
// transaction: a Local file whose copy is gone becomes Unloaded; a copy with
// a new modification time, or one that reappeared for an Unloaded file
// (unless it is a Local row's copy), makes the row Local with the copy's
// size and times, and the overall size follows. Every change is stamped.
// Only a regular file counts as a copy. True when the row changed; rows in
// other states never change. Notifies nobody: the operation that commits
// decides.
bool checkFileModified(WriteTransaction& transaction, const std::string& id);

}  // namespace trellis::content
