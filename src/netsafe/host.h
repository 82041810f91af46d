// Host normalisation: the one text form of a host that the rest of the
// program works with. Address literals become their canonical text, host
// names are checked against a strict DNS-style syntax and kept as written,
// anything else is refused. No lookup, no network.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace virelle::netsafe {

// The longest host name accepted, in bytes; address literals are exempt.
inline constexpr size_t kMaxHostnameLength = 253;

// Returns the normalised host: `text` without surrounding Unicode white space
// and without one enclosing pair of brackets, then either an address literal's
// canonical text or a host name unchanged (case kept). Fails with "address is
// required" or "invalid host %q". Safe from any thread.
platform::ErrorOr<std::string> NormalizeHost(std::string_view text);

// Returns true iff `text` is one or more dot-separated labels of ASCII
// letters, digits and hyphens, no label empty or starting or ending with a
// hyphen: the language of
// ^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$
// No length limit applies here.
bool MatchesHostnamePattern(std::string_view text);

}  // namespace virelle::netsafe
