// Paths of the content folder: absolute paths below the database directory and
// the relative form stored in files.path.
#pragma once

#include <string>
#include <string_view>

namespace trellis::content {

// The content database's file name in the database directory. Every name
// there that begins with it is the store's own (the database, SQLite's
// journal beside it, copies set aside for deletion), so no copy and no folder
// directory is ever given such a name, and no such file is taken in.
constexpr char kDatabaseFileName[] = ".trellis";

// Whether a file-name component begins with kDatabaseFileName.
bool beginsWithDatabaseName(std::string_view component);

// a + "/" + b; the "/" is always inserted, also when a is empty or already
// ends in a separator.
std::string pathJoin(const std::string& a, const std::string& b);

// The form of an absolute path below `root` that files.path stores: the part
// after the root and its separator, with "\" turned into "/". The empty text
// when the path equals the root or does not lie below it (a path that merely
// begins with the root's text, such as root "R/db" and "R/dbx/a", is not
// below it).
std::string relativePath(std::string root, std::string path);

}  // namespace trellis::content
