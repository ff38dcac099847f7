// The demo: a walk through a session on a fresh storage root, step by step,
// printing what each export did and checking it.
#pragma once

#include "tools/host/session.h"

namespace trellishost {

// The "demo [DIR]" command: DIR must be empty or missing (a new directory
// under the system's temporary directory when it is not given); the account
// is "demo" unless --account names one. Configures the library itself.
// Returns 0 when every check held, 1 otherwise.
int runDemo(const Options& options);

}  // namespace trellishost
