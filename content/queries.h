// The search rule of the file listings and matching (trellis_listAllContentFilesMatching,
// trellis_isContentFileMatching).
#pragma once

#include <string>

namespace trellis::content {

// An empty query matches. Otherwise the query, ASCII case-insensitively, is
// looked for in the name (in the extension when the name is empty); failing
// that, a file whose extension is "TXT" (any case) matches when a line of
// the copy at `contentPath` holds it. `contentPath` is "" for a file whose
// copy is not here (its stored path may hold another file's copy).
bool matchesQuery(const std::string& name, const std::string& extension,
                  const std::string& contentPath, const std::string& query);

}  // namespace trellis::content
