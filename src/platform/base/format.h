// Text built from a format and arguments, with verbs in the manner of C's
// printf but typed: the format is checked against the arguments when the
// program is built (see FormatString).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/format_string.h"

namespace virelle::platform {

// Formats `format` with the verbs %s (text), %d (decimal), %v (plain text of
// any value; an error's message), %q (quoted, see Quote), %w (a wrapped
// error's message), %x / %04x (lower-case hexadecimal, optionally zero padded)
// and %% (a percent sign). A verb without an argument prints "%!v(MISSING)";
// Format's own formats cannot have one, since they are checked when built.
std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args);

template <class... Args>
std::string Format(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  return FormatArgs(format.text(), std::vector<FormatArg>{FormatArg(args)...});
}

}  // namespace virelle::platform
