// Invariant checks for the fuzz targets: a failed check prints what was
// expected and what was found, then aborts, which libFuzzer reports as a crash
// and saves the input that caused it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/io.h"
#include "platform/base/text.h"

namespace virelle::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

// Shows a text with every byte visible, for failure messages.
inline std::string Show(std::string_view text) { return platform::Quote(text); }

// A sink that takes `budget` bytes in all, then only part of each write
// (a short write without an error), for the writers' failure paths.
class StingyWriter : public platform::Writer {
 public:
  explicit StingyWriter(size_t budget) : budget_(budget) {}
  platform::WriteResult Write(std::string_view data) override {
    size_t n = std::min(budget_, data.size());
    text_.append(data.substr(0, n));
    budget_ -= n;
    return {n, platform::Error()};
  }
  const std::string& str() const { return text_; }

 private:
  size_t budget_;
  std::string text_;
};

}  // namespace virelle::fuzz

// Aborts with `detail` (a std::string expression) unless `cond` holds.
#define FUZZ_CHECK(cond, detail)                                               \
  do {                                                                         \
    if (!(cond)) ::virelle::fuzz::Fail(__FILE__, __LINE__, #cond, (detail));   \
  } while (0)
