/*
 * Works on path text alone and never looks at the disk.
 */
#include "content/paths.h"

#include <algorithm>

namespace trellis::content {

bool beginsWithDatabaseName(std::string_view component) {
  return component.starts_with(kDatabaseFileName);
}

std::string pathJoin(const std::string& a, const std::string& b) { return a + "/" + b; }

std::string relativePath(std::string root, std::string path) {
  std::replace(root.begin(), root.end(), '\\', '/');
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.compare(0, root.size(), root) != 0) return std::string();
  if (path.size() == root.size()) return std::string();
  if (path[root.size()] != '/') return std::string();
  // Root "R/db" and path "R/db/a/b": the character at 4 is the separator, so the text from 5 on,
  // "a/b", is returned.
  return path.substr(root.size() + 1);
}

}  // namespace trellis::content
