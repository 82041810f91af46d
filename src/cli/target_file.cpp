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

std::string fileName(const std::string& path) { return path == kStandardInputPath ? "standard input" : path; }

ReadLinesResult readLines(const std::string& path) {
  ReadLinesResult out;
  out.err = forEachEntry(path, [&out](std::string_view entry, int) {
    out.lines.emplace_back(entry);
    return platform::Error();
  });
  return out;
}

platform::Error forEachEntry(const std::string& path,
                             const std::function<platform::Error(std::string_view entry, int line)>& entry) {
  // "-" is standard input, which stays open for others.
  platform::ErrorOr<std::unique_ptr<platform::Reader>> file =
      path == kStandardInputPath ? platform::StandardInputReader()
                                 : platform::OpenFileReader(path);
  if (!file.ok()) return file.error();
  const std::string name = fileName(path);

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
    if (line.empty() || line.front() == '#') return platform::Error();
    return entry(line, lineNumber);
  };

  while (true) {
    std::string_view pending(buffer.data() + start, end - start);
    if (size_t newline = pending.find('\n'); newline != std::string_view::npos) {
      if (platform::Error err = take(pending.substr(0, newline))) return err;
      start += newline + 1;
      continue;
    }
    if (atEOF) {
      if (!pending.empty()) return take(pending);
      return platform::Error();
    }
    if (start > 0) {
      std::memmove(buffer.data(), buffer.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buffer.size()) {
      return platform::Errorf("line too long: line %d of %s does not fit in %d bytes with its line end",
                              lineNumber + 1, name, static_cast<int64_t>(kMaxTargetLine));
    }
    const platform::ReadResult r = (*file)->Read(buffer.data() + end, buffer.size() - end);
    if (r.err.Is(platform::ErrEndOfFile())) {
      atEOF = true;
    } else if (r.err) {
      return r.err;
    }
    end += r.n;
  }
}

}  // namespace virelle::cli
