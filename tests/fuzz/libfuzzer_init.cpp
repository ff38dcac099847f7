// libFuzzer builds: libFuzzer owns main, and calls this before it reads its
// own flags, so the seed flag is handled here.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const std::string argument = (*argv)[i];
    if (argument.rfind(kWriteSeedsFlag, 0) == 0) {
      std::exit(writeFuzzSeedsTo(argument.substr(std::strlen(kWriteSeedsFlag))) ? 0 : 1);
    }
  }
  return 0;
}
