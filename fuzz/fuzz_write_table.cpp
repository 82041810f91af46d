// WriteTable over results with arbitrary field texts. Whatever the values
// hold, the table is valid UTF-8 without 0xFF, control characters (the line
// feeds ending its lines aside) or bidirectional overrides; it has exactly
// the header, the separator and one line per record; every line starts its
// REASON cell at the same column, after at least two spaces, and that cell
// holds at most 60 code points. A stream that stops taking bytes receives a
// prefix of the table and its "short write" comes back.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_results.h"
#include "output/output.h"
#include "platform/base/io.h"
#include "platform/base/text.h"

namespace {

using virelle::fuzz::StingyWriter;

using virelle::fuzz::Show;
namespace platform = virelle::platform;
namespace scanner = virelle::scanner;

std::vector<char32_t> decode(std::string_view line) {
  std::vector<char32_t> runes;
  for (size_t pos = 0; pos < line.size();) {
    platform::DecodedRune r = platform::DecodeRune(line, pos);
    FUZZ_CHECK(r.valid, "invalid UTF-8 in " + Show(line));
    runes.push_back(r.rune);
    pos += r.size;
  }
  return runes;
}

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<scanner::Result> results = virelle::fuzz::DecodeResults(in);
  const size_t budgetSeed = in.ConsumeIntegral<uint8_t>();

  platform::StringWriter out;
  platform::Error err = virelle::output::WriteTable(out, results);
  FUZZ_CHECK(err.ok(), err.message());
  const std::string& table = out.str();

  FUZZ_CHECK(table.find('\xff') == std::string::npos, "0xFF in " + Show(table));
  FUZZ_CHECK(!table.empty() && table.back() == '\n', Show(table));
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < table.size();) {
    size_t end = table.find('\n', start);
    lines.push_back(std::string_view(table).substr(start, end - start));
    start = end + 1;
  }
  FUZZ_CHECK(lines.size() == results.size() + 2,
             std::to_string(lines.size()) + " lines for " + std::to_string(results.size()) + " records: " + Show(table));
  FUZZ_CHECK(lines[0].starts_with("OK  TARGET") && lines[0].ends_with("REASON"), Show(lines[0]));

  const std::vector<char32_t> header = decode(lines[0]);
  const size_t reasonColumn = header.size() - 6;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<char32_t> runes = decode(lines[i]);
    for (char32_t c : runes) FUZZ_CHECK(!isControl(c), "control character " + std::to_string(c) + " in " + Show(lines[i]));
    FUZZ_CHECK(runes.size() >= reasonColumn && runes[reasonColumn - 1] == ' ' && runes[reasonColumn - 2] == ' ',
               "line " + std::to_string(i) + " misaligned: " + Show(lines[i]));
    FUZZ_CHECK(runes.size() - reasonColumn <= 60, "reason cell too long: " + Show(lines[i]));
    if (i >= 2) {
      const scanner::Result& r = results[i - 2];
      FUZZ_CHECK(runes[0] == (r.Feasible ? U'\u2714' : U'\u2717') && runes[1] == ' ', Show(lines[i]));
    }
  }

  const size_t budget = budgetSeed * table.size() / 256;
  StingyWriter stingy(budget);
  err = virelle::output::WriteTable(stingy, results);
  FUZZ_CHECK(err.Is(platform::ErrShortWrite()), "to a stream of " + std::to_string(budget) + " bytes: " + err.message());
  FUZZ_CHECK(table.starts_with(stingy.str()), "not a prefix: " + Show(stingy.str()));
  return 0;
}
