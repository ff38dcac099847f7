// libtrellis.so takes its code from the layers' archives whole; this, its one
// source of its own, compiles the public header as C99, the way a C host
// includes it.
#include "api/trellis.h"
