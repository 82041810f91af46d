#include "cli/target_file.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "platform/os/file.h"
#include "platform/base/io.h"
#include "platform/base/text.h"

namespace virelle::cli {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

ReadLinesResult readLines(const std::string& path) {
  ReadLinesResult out;
  // "-" is standard input, which stays open for others.
  platform::ErrorOr<std::unique_ptr<platform::Reader>> file =
      path == kStandardInputPath ? platform::StandardInputReader()
                                 : platform::OpenFileReader(path);
  if (!file.ok()) {
    out.err = file.error();
    return out;
  }
  const std::string name = path == kStandardInputPath ? "standard input" : path;

  // One fixed buffer: a line must fit in it together with its line feed, so
  // memory stays at 64 KiB however long the file is.
  std::string buffer(kMaxTargetLine, '\0');
  size_t start = 0, end = 0;  // unconsumed bytes are buffer[start, end)
  bool atEOF = false;
  int lineNumber = 0;

  auto take = [&](std::string_view line) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lineNumber == 1 && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    line = platform::TrimSpace(line);
    if (line.empty() || line.front() == '#') return;
    out.lines.emplace_back(line);
  };

  while (true) {
    std::string_view pending(buffer.data() + start, end - start);
    if (size_t newline = pending.find('\n'); newline != std::string_view::npos) {
      take(pending.substr(0, newline));
      start += newline + 1;
      continue;
    }
    if (atEOF) {
      if (!pending.empty()) take(pending);
      return out;
    }
    if (start > 0) {
      std::memmove(buffer.data(), buffer.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buffer.size()) {
      out.err = platform::Errorf("line too long: line %d of %s does not fit in %d bytes with its line end",
                                 lineNumber + 1, name, static_cast<int64_t>(kMaxTargetLine));
      return out;
    }
    const platform::ReadResult r = (*file)->Read(buffer.data() + end, buffer.size() - end);
    if (r.err.Is(platform::ErrEndOfFile())) {
      atEOF = true;
    } else if (r.err) {
      out.err = r.err;
      return out;
    }
    end += r.n;
  }
}

}  // namespace virelle::cli
