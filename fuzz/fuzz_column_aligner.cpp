// The column aligner over arbitrary text. The input's first byte seeds how
// the text is cut into Write calls and the second how many bytes the failing
// stream takes; the rest is the text. Checked:
//   - the output does not depend on how the text is cut;
//   - without the padding spaces, the output is the text without its spaces
//     and cell ends, form feeds written as line feeds (escaped runs verbatim);
//   - when every line has the same number of cells (no escaped runs, no form
//     feeds, a final line feed), the output equals a direct layout of them;
//   - a stream that stops taking bytes receives a prefix of the output and
//     its error comes back from Flush and from every later Write.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "output/column_aligner.h"
#include "platform/base/io.h"
#include "platform/base/text.h"

namespace {

using virelle::fuzz::StingyWriter;

using virelle::fuzz::Show;
namespace platform = virelle::platform;

std::string alignWhole(std::string_view text) {
  platform::StringWriter out;
  virelle::output::ColumnAligner aligner(out);
  auto w = aligner.Write(text);
  FUZZ_CHECK(w.err.ok() && w.n == text.size(), "a whole write was refused");
  FUZZ_CHECK(aligner.Flush().ok(), "flush to a string failed");
  return out.str();
}

std::string alignInPieces(std::string_view text, uint32_t seed) {
  platform::StringWriter out;
  virelle::output::ColumnAligner aligner(out);
  while (!text.empty()) {
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min<size_t>(text.size(), (seed >> 16) % 9);
    auto w = aligner.Write(text.substr(0, n));
    FUZZ_CHECK(w.err.ok() && w.n == n, "a piece was refused");
    text.remove_prefix(n);
  }
  FUZZ_CHECK(aligner.Flush().ok(), "flush to a string failed");
  return out.str();
}

// What must remain of the text once the padding is gone.
std::string expectedContent(std::string_view text) {
  std::string out;
  bool inRun = false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) == 0xFF) {
      inRun = !inRun;
      out += c;
    } else if (inRun) {
      if (c != ' ') out += c;
    } else if (c == '\f') {
      out += '\n';
    } else if (c != ' ' && c != '\t' && c != '\v') {
      out += c;
    }
  }
  return out;
}

std::string withoutSpaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// The layout of lines that all have the same number of cells, or nullopt
// when the text is not of that shape.
std::optional<std::string> uniformLayout(std::string_view text) {
  if (text.empty() || text.back() != '\n' || text.find_first_of("\f\xff") != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::vector<std::string_view>> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> cells;
    size_t cellStart = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == '\t' || line[i] == '\v') {
        cells.push_back(line.substr(cellStart, i - cellStart));
        cellStart = i + 1;
      }
    }
    if (!lines.empty() && cells.size() != lines.front().size()) return std::nullopt;
    lines.push_back(std::move(cells));
  }
  size_t columns = lines.front().size() - 1;
  std::vector<size_t> widths(columns, 0);
  for (const auto& cells : lines) {
    for (size_t j = 0; j < columns; ++j) widths[j] = std::max(widths[j], platform::CountRunes(cells[j]) + 2);
  }
  std::string out;
  for (const auto& cells : lines) {
    for (size_t j = 0; j < columns; ++j) {
      out.append(cells[j]);
      out.append(widths[j] - platform::CountRunes(cells[j]), ' ');
    }
    out.append(cells.back());
    out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t seed = data[0];
  const size_t budgetSeed = data[1];
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string whole = alignWhole(text);
  const std::string pieces = alignInPieces(text, seed);
  FUZZ_CHECK(whole == pieces, Show(text) + ": whole " + Show(whole) + " pieces " + Show(pieces));
  FUZZ_CHECK(withoutSpaces(whole) == expectedContent(text), Show(text) + " gave " + Show(whole));
  if (auto layout = uniformLayout(text)) {
    FUZZ_CHECK(whole == *layout, Show(text) + " gave " + Show(whole) + " want " + Show(*layout));
  }

  if (!whole.empty()) {
    const size_t budget = budgetSeed * whole.size() / 256;  // always short of the whole output
    StingyWriter stingy(budget);
    virelle::output::ColumnAligner aligner(stingy);
    auto w = aligner.Write(text);
    platform::Error flushed = aligner.Flush();
    platform::Error seen = w.err ? w.err : flushed;
    FUZZ_CHECK(seen.Is(platform::ErrShortWrite()), Show(text) + " to a stream of " + std::to_string(budget) +
                                                    " bytes: " + seen.message());
    FUZZ_CHECK(flushed.Is(platform::ErrShortWrite()), "flush forgot the stream error");
    FUZZ_CHECK(whole.starts_with(stingy.str()), Show(stingy.str()) + " is not a prefix of " + Show(whole));
    auto after = aligner.Write("more\tcells\n");
    FUZZ_CHECK(after.n == 0 && after.err.Is(platform::ErrShortWrite()), "a write after the failure was taken");
  }
  return 0;
}
