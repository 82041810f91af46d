// Invariant checks for the fuzz targets: a failed check prints what was
// expected and what was found, then aborts, which libFuzzer reports as a crash
// and saves the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace virelle::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

// Shows a text with every byte visible, for failure messages.
inline std::string Show(std::string_view text) { return platform::Quote(text); }

}  // namespace virelle::fuzz

// Aborts with `detail` (a std::string expression) unless `cond` holds.
#define FUZZ_CHECK(cond, detail)                                               \
  do {                                                                         \
    if (!(cond)) ::virelle::fuzz::Fail(__FILE__, __LINE__, #cond, (detail));   \
  } while (0)
