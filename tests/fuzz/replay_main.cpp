// The main of a fuzz target in the ordinary builds: runs every input given
// (files, or the regular files of given directories, in name order) through
// the target once. A directory that does not exist counts as empty, so a
// target without regression inputs yet replays its seeds alone.
//
//   <target> [--write-seeds=DIR] [FILE | DIRECTORY]...
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace {

std::vector<std::string> inputsOf(const std::string& argument) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(argument, error)) {
    if (fs::exists(argument, error)) return {argument};
    return {};
  }
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(argument, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file(error) && !name.empty() && name[0] != '.' && name != "README.md") {
      files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(kWriteSeedsFlag, 0) == 0) {
      return writeFuzzSeedsTo(argument.substr(std::strlen(kWriteSeedsFlag))) ? 0 : 1;
    }
    const std::vector<std::string> found = inputsOf(argument);
    inputs.insert(inputs.end(), found.begin(), found.end());
  }
  for (const std::string& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
