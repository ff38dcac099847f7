// ContentStore: file records, listings and search, and the label listings.
#include "content/queries.h"

#include "content/content_store.h"
#include "content/file_rows.h"
#include "content/label_rows.h"
#include "content/labels.h"
#include "content/paths.h"
#include "foundation/files.h"
#include "foundation/strings.h"

using trellis::foundation::asciiUpper;
using trellis::foundation::fileContainsText;

namespace trellis::content {

ContentFileInfo ContentStore::getContentFileInfo(const std::string& id) const {
  ContentFileInfo info;
  if (!runRead("Reading a file record",
               [&](Database& db) { info = readFileInfo(db, dbDir_, id); })) {
    // A failed read gives a record with default values that still carries the id asked for, so the
    // caller can tell which file the answer is about.
    info = ContentFileInfo{};
    info.id = id;
  }
  return info;
}

// Label and state are chosen in SQL, the query afterwards row by row, because it may need the text
// of a copy on disk. Rows come newest first, so maxCount keeps the newest matches.
std::vector<ContentFileInfo> ContentStore::listAllContentFilesMatching(const std::string& label,
                                                                       const std::string& query,
                                                                       uint32_t maxCount) const {
  std::vector<ContentFileInfo> result;
  const bool ok = runRead("Listing files", [&](Database& db) {
    // filelabels has no unique key, so DISTINCT keeps a file whose label is stored twice from
    // being listed twice. State 0 (Expired) is left out.
    Statement select(db,
                     "SELECT DISTINCT files.id, files.path, files.size, files.ftime, files.name, "
                     "files.state, files.extension FROM files, filelabels WHERE files.id = "
                     "filelabels.id AND files.state IN (1,2,3) AND filelabels.label = ? ORDER BY "
                     "files.ftime DESC");
    select.bind(1, label);
    while (select.step()) {
      const std::string stored = select.columnText(1);
      // A row without a path keeps an empty one; joining it would give the database directory
      // followed by a slash.
      const std::string path = stored.empty() ? std::string() : pathJoin(dbDir_, stored);
      const auto state = static_cast<FileState>(select.columnInt64(5));
      const std::string name = select.columnText(4);
      const std::string extension = select.columnText(6);
      const bool local = state == FileState::Local;
      if (!query.empty() && !matchesQuery(name, extension, local ? path : std::string(), query)) {
        continue;
      }
      ContentFileInfo info;
      info.id = select.columnText(0);
      info.path = path;
      info.extension = extension;
      info.name = name;
      info.isRemote = !local;
      info.ftime = select.columnInt64(3);
      info.size = select.columnInt64(2);
      result.push_back(std::move(info));
      if (result.size() >= maxCount) break;
    }
  });
  // A read that fails partway may already have added rows; they are dropped rather than passed off
  // as a full listing.
  if (!ok) result.clear();
  return result;
}

bool matchesQuery(const std::string& name, const std::string& extension,
                  const std::string& contentPath, const std::string& query) {
  if (query.empty()) return true;
  const std::string needle = asciiUpper(query);
  const std::string upperExtension = asciiUpper(extension);
  // The extension stands in only for an empty name: a file named "Report" with extension "pdf"
  // does not match the query "pdf", while an unnamed one does.
  const std::string haystack = name.empty() ? upperExtension : asciiUpper(name);
  if (haystack.find(needle) != std::string::npos) return true;
  if (upperExtension == "TXT" && !contentPath.empty()) return fileContainsText(contentPath, needle);
  return false;
}

bool ContentStore::isContentFileMatching(const std::string& id, const std::string& label,
                                         const std::string& query) const {
  bool matching = false;
  // matching is set by the last step alone, so a failed read, a query that does not match and a
  // missing label all give false.
  runRead("Matching a file", [&](Database& db) {
    const bool local = fileState(db, id) == FileState::Local;
    if (!matchesQuery(fileName(db, id), fileExtension(db, id),
                      local ? absolutePath(db, dbDir_, id) : std::string(), query)) {
      return;
    }
    matching = containsLabel(fileLabels(db, id), label);
  });
  return matching;
}

// --- Label listings

std::vector<std::string> ContentStore::getAllLabels() const {
  std::vector<std::string> labels;
  // The list is assigned only after the labels have been read, so a failure leaves it empty.
  runRead("Listing labels", [&](Database& db) { labels = activeLabels(db); });
  return labels;
}

std::vector<std::string> ContentStore::getLabels(const std::string& id) const {
  std::vector<std::string> labels;
  runRead("Reading labels", [&](Database& db) { labels = fileLabels(db, id); });
  return labels;
}

std::vector<std::string> ContentStore::getSelectedLabelsFor(
    const std::vector<std::string>& ids) const {
  std::vector<std::string> result;
  const bool ok = runRead("Reading labels", [&](Database& db) {
    for (const std::string& id : ids) {
      LabelList labels = fileLabels(db, id);
      selectedLabels(labels);
      appendMissingLabels(result, labels);
    }
  });
  // Labels are added id by id, so a failure at the third id would leave those of the first two;
  // the result is all or nothing.
  if (!ok) result.clear();
  return result;
}

}  // namespace trellis::content
