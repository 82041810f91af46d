// Process limits the scanner depends on: a scan at high concurrency holds
// many sockets at once.
#pragma once

#include <cstdint>

namespace virelle::platform {

// Raises the soft limit on open files to the hard limit when it is lower, and
// returns the soft limit in force afterwards (UINT64_MAX when unlimited).
uint64_t RaiseOpenFileLimit();

// Returns the soft limit on open files (UINT64_MAX when unlimited).
uint64_t OpenFileLimit();

}  // namespace virelle::platform
