#include "tools/host/session.h"

#include <iostream>

#include "api/trellis.h"
#include "tools/host/records.h"

namespace trellishost {

namespace {

constexpr int64_t kMeteredSizeLimit = 10000;

}  // namespace

std::string accountDirectory(const Options& options) {
  return options.root + "/" + (options.account.empty() ? "default" : options.account);
}

void configure(const Options& options) {
  const std::string temp = options.root + "/tmp";
  TextPointers ageLabels(options.ageLabels), sizeLabels(options.sizeLabels);
  trellis_configure(options.root.c_str(), options.account.c_str(), temp.c_str(), ageLabels.count(),
                    ageLabels.data(), static_cast<int32_t>(options.ageSeconds.size()),
                    options.ageSeconds.data(), sizeLabels.count(), sizeLabels.data(),
                    options.maxOverallSize, kMeteredSizeLimit, options.autoDownloadSizeLimit);
}

std::string resolveId(const std::string& prefix) {
  if (prefix.size() == 32) return prefix;
  // Labelled files are the ones a host can list; look through every label.
  std::vector<std::string> labels = allLabels();
  labels.push_back("Folder/Inbox");
  for (const std::string& label : labels) {
    for (const File& file : listFiles(label)) {
      if (file.id.compare(0, prefix.size(), prefix) == 0) return file.id;
    }
  }
  return prefix;
}

int fail(const std::string& message) {
  std::cerr << "trellis-host: " << message << "\n";
  return 1;
}

}  // namespace trellishost
