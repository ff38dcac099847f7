// Memory the process has freed, given back to the system.
#pragma once

namespace trellis::foundation {

// The C library keeps freed memory for reuse, and once a large block has
// been freed it keeps up to twice that much at the top of its heaps without
// giving any back: after a call that worked with thousands of files a device
// would go on holding its peak. This hands every whole free page back.
// Costs from tens of microseconds to a few milliseconds, and the memory is
// faulted in again when next used, so it runs at the end of long calls only
// (export_guard.h).
void releaseFreedMemory();

}  // namespace trellis::foundation
