// readLines over arbitrary file contents, written to an in-memory file. The
// entries must equal those of a plain reference reading of the same bytes,
// and an over-long line must stop the reading with the entries before it
// kept.
//
// Input: a flag byte, then the file. When the flag's low bit is set, a run
// of 'x' bytes around the line limit (65,530 bytes plus the second byte) is
// inserted at the offset given by the third byte, so that long lines are
// reached without huge inputs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target_file.h"
#include "fuzz_check.h"
#include "memory_file.h"
#include "platform/base/text.h"

namespace {

using virelle::fuzz::MemoryFile;
using virelle::fuzz::Show;

struct Reference {
  std::vector<std::string> lines;
  bool tooLong = false;
};

// Splits on line feeds; a line with its line feed must fit in the limit, a
// last line without one must be shorter than it.
Reference readReference(std::string_view file) {
  Reference ref;
  bool firstLine = true;
  while (!file.empty()) {
    size_t newline = file.find('\n');
    std::string_view line = file.substr(0, newline);
    size_t footprint = newline == std::string_view::npos ? line.size() + 1 : newline + 1;
    if (footprint > virelle::cli::kMaxTargetLine) {
      ref.tooLong = true;
      return ref;
    }
    file = newline == std::string_view::npos ? std::string_view() : file.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (firstLine && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    firstLine = false;
    line = virelle::platform::TrimSpace(line);
    if (!line.empty() && line.front() != '#') ref.lines.emplace_back(line);
  }
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file("virelle-fuzz-lines");
  std::string contents;
  if (size >= 3 && (data[0] & 1)) {
    contents.assign(reinterpret_cast<const char*>(data + 3), size - 3);
    size_t at = std::min<size_t>(data[2], contents.size());
    contents.insert(at, std::string(65530 + data[1], 'x'));
  } else if (size >= 1) {
    contents.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  file.Fill(contents);

  virelle::cli::ReadLinesResult got = virelle::cli::readLines(file.path());
  Reference want = readReference(contents);
  FUZZ_CHECK(got.lines == want.lines, "entries differ from the reference for " + Show(contents.substr(0, 200)));
  if (want.tooLong) {
    FUZZ_CHECK(got.err && got.err.message().starts_with("line too long: line "), got.err.message());
  } else {
    FUZZ_CHECK(got.err.ok(), got.err.message());
  }
  return 0;
}
