// Time spans as text: the duration syntax accepted on the command line
// ("1m30s", "1.5s", "300ms", "-2h") and the compact form in which a span is
// shown ("1m30s", "1.5s", "300ms", "0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace virelle::platform {

// A time span in nanoseconds (the same type as Context's Duration).
using Duration = std::chrono::nanoseconds;

// Parses an optional sign followed by one or more decimal numbers, each with
// an optional fraction and a unit: "ns", "us" (also "µs" with U+00B5 or "μs"
// with U+03BC), "ms", "s", "m" or "h". A lone "0" (signed or not) needs no
// unit. Fails for any other text and for spans outside the signed 64-bit
// nanosecond range, with the message `invalid duration "<text>"`.
ErrorOr<Duration> ParseDuration(std::string_view text);

// Returns the compact text of `d`: hours, minutes and seconds with a decimal
// fraction ("1h0m0s", "1m30s", "1.5s", "10s") for spans of at least one
// second, a single unit ("300ms", "1.5µs", "7ns") below that, and "0s" for
// zero; negative spans start with "-".
std::string FormatDuration(Duration d);

}  // namespace virelle::platform
