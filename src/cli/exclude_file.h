// The exclude file named by the -exclude option: one address or CIDR block
// (IPv4 or IPv6) per line, read by the target file's rules (byte-order mark,
// CR LF, blank and "#" lines, 64 KiB lines, "-" for standard input).
#pragma once

#include <memory>
#include <string>

#include "netsafe/address_set.h"
#include "platform/base/error.h"

namespace virelle::cli {

// Reads the exclude file at `path` into a sealed set. Fails with the target
// file's errors, or "line N of PATH: invalid address or CIDR block: TEXT"
// for the first line that is neither.
platform::ErrorOr<std::shared_ptr<const netsafe::AddressSet>> readExcludeFile(const std::string& path);

}  // namespace virelle::cli
