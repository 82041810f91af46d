// What this process holds open, for tests that check a resource is released
// on every path. The question is the OS's, so the answers live here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace virelle::testing {

// True iff this process holds a descriptor or handle open on the file or
// directory at `path`; false when nothing is open there or nothing exists.
// Linux looks through /proc/self/fd. Windows asks for the file with no
// sharing at all, which the system (and Wine's server) refuses while any
// other handle to it is open.
bool HoldsOpen(const std::string& path);

// The number of descriptors this process holds open, where that number is
// the test's own: on Linux. Empty on Windows, where under Wine the table
// also counts Wine's own handles, which come and go beside the test.
std::optional<size_t> OpenDescriptorCount();

}  // namespace virelle::testing
