// Label texts used by label administration (ContentStore::renameLabel).
#pragma once

#include <string>

namespace trellis::content {

// The label up to and including its last "/", followed by the new name; the
// new name alone for a label without "/". "Tag/a/b" and "c" give "Tag/a/c";
// a new name holding "/" moves the label deeper ("Tag/a" and "a/b" give
// "Tag/a/b").
std::string siblingLabel(const std::string& label, const std::string& newName);

}  // namespace trellis::content
