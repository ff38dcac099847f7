// Work done once while the library loads, before any export can run.
#include <sodium.h>

#include <cstdlib>

namespace trellis::foundation {

namespace {
struct LoadTimeInit {
  LoadTimeInit() {
    // Random bytes and every crypto call rely on an initialised libsodium.
    if (sodium_init() < 0) abort();
  }
};
const LoadTimeInit loadTimeInit;
}  // namespace

}  // namespace trellis::foundation
