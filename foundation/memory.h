// Memory the process has freed, given back to the system.
#pragma once

namespace trellis::foundation {

// The C library keeps freed memory for reuse, and once a large block has
// been freed it keeps up to twice that much at the top of its heaps without
// giving any back: after a call that worked with thousands of files a device
// would go on holding its peak. This hands every whole free page back.
// Costs about a millisecond on a heap of tens of megabytes, so it is called
// at the end of large work only.
void releaseFreedMemory();

}  // namespace trellis::foundation
