// The system's words for an errno value, the way every error text of the
// program reads: lower case, as Linux prints them.
#pragma once

#include <string>

namespace virelle::platform {

// The error text of errno value `err` ("broken pipe", "no space left on
// device"): the C library's text with its first letter lower-cased.
std::string ErrnoText(int err);

}  // namespace virelle::platform
