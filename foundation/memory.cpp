#include "foundation/memory.h"

#include <cstdlib>  // the C library's own macros

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace trellis::foundation {

void releaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace trellis::foundation
