// Paths of the content folder: absolute paths below the database directory and
// the relative form stored in files.path.
#pragma once

#include <string>

// a + "/" + b; the "/" is always inserted, also when a is empty or already
// ends in a separator.
std::string pathJoin(const std::string& a, const std::string& b);

// The form of an absolute path below `root` that files.path stores: the part
// after the root and its separator, with "\" turned into "/". The empty text
// when the path equals the root or does not lie below it (a path that merely
// begins with the root's text, such as root "R/db" and "R/dbx/a", is not
// below it).
std::string relativePath(std::string root, std::string path);
