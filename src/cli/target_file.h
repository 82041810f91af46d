// The target file named by the input option: one target per line, blank lines
// and "#" comment lines allowed, read as raw bytes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace virelle::cli {

// The longest a line and its line end may be, in bytes; a last line without
// a line end must be shorter.
inline constexpr size_t kMaxTargetLine = 64 * 1024;

// The path that names standard input instead of a file.
inline constexpr std::string_view kStandardInputPath = "-";

// The entries of a target file and the error that stopped reading, if any.
struct ReadLinesResult {
  std::vector<std::string> lines;
  platform::Error err;
};

// Reads the target file at `path` (standard input for "-"): drops a UTF-8 byte-order mark at the start
// of the file and the CR of CR LF line ends, trims Unicode white space from
// each line and skips empty lines and lines starting with "#". Entries come
// back whole, in file order. On failure `err` is set ("open PATH: no such file
// or directory", "read PATH: ...", or a "line too long" error) and `lines`
// holds the entries read before it. The file is always closed on return.
ReadLinesResult readLines(const std::string& path);

// Reads the file at `path` by the rules of readLines and calls `entry` with
// each entry and its line number (from 1) in file order, stopping at the
// first error `entry` returns, which is then returned. Returns the errors of
// readLines as well. `name` in messages: the path, or "standard input".
platform::Error forEachEntry(const std::string& path,
                             const std::function<platform::Error(std::string_view entry, int line)>& entry);

// Returns the name a message gives the file at `path`: the path itself, or
// "standard input" for "-".
std::string fileName(const std::string& path);

}  // namespace virelle::cli
