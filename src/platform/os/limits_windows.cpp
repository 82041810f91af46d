#include "platform/os/limits.h"

namespace virelle::platform {

// Windows has no limit on open files that sockets count against: a socket is
// a handle, and handles are bounded only by memory.
uint64_t OpenFileLimit() { return UINT64_MAX; }

uint64_t RaiseOpenFileLimit() { return UINT64_MAX; }

}  // namespace virelle::platform
