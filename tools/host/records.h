// Owned copies of the library's records.
//
// Every take* function copies what an export returned and releases the
// original through its release function at once, so no caller ever holds
// library memory. The query helpers are the exports the host program calls
// most, returning such copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/trellis.h"

namespace trellishost {

// A FileInfo the host owns.
struct File {
  std::string id, path, name, extension;
  bool isRemote = false;
  int64_t size = 0, ftime = 0;
};

File takeFileInfo(FileInfo info);
std::vector<File> takeFileInfoArray(FileInfoArray array);
std::vector<std::string> takeStringArray(StringArray array);
// A null text becomes "".
std::string takeString(char* text);

// The record of one file; the empty record the library gives for an unknown id.
File fileInfo(const std::string& id);
std::vector<File> fileInfos(const std::vector<std::string>& ids);
// Files carrying `label` whose name or text holds `query`, newest first; at
// most `maxCount` of them (all when negative).
std::vector<File> listFiles(const std::string& label, const std::string& query = "",
                            int32_t maxCount = -1);
std::vector<std::string> labelsOf(const std::string& id);
std::vector<std::string> allLabels();

// The C view of texts that the exports take as (count, const char**). It
// points into `texts`, which must stay unchanged while it is in use; a
// temporary vector is refused for that reason.
class TextPointers {
 public:
  explicit TextPointers(const std::vector<std::string>& texts);
  explicit TextPointers(std::vector<std::string>&&) = delete;

  int32_t count() const { return static_cast<int32_t>(pointers_.size()); }
  const char** data() { return pointers_.data(); }

 private:
  std::vector<const char*> pointers_;
};

}  // namespace trellishost
