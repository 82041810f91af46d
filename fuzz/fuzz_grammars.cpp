// The value grammars of the command line over arbitrary text: integers,
// booleans and durations. Integers are checked against std::regex for the
// syntax and a 128-bit reading for the value; booleans against their twelve
// spellings; durations against std::regex for the syntax and an exact
// reading for the value (within a nanosecond per fractional number, which is
// the float rounding the grammar allows), and every parsed duration must read
// back from its compact text unchanged.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "fuzz_check.h"
#include "platform/base/duration.h"

namespace {

using virelle::fuzz::Show;
namespace cli = virelle::cli;
namespace platform = virelle::platform;
using i128 = __int128;

// Longer texts are left to the round-trip checks: std::regex recurses per
// character.
constexpr size_t kMaxRegexInput = 200;

const std::regex& integerSyntax() {
  static const std::regex re(
      "[+-]?(0[xX](_?[0-9a-fA-F])+|0[bB](_?[01])+|0[oO](_?[0-7])+|0(_?[0-7])*|[1-9](_?[0-9])*)");
  return re;
}

// The magnitude of an integer text that matched integerSyntax, capped just
// above 2^64.
i128 integerMagnitude(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'b' ? 2 : p == 'o' ? 8 : 8;
    s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
  }
  const i128 cap = (i128(1) << 64) + 1;
  i128 n = 0;
  for (char c : s) {
    if (c == '_') continue;
    int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    n = std::min(cap, n * base + digit);
  }
  return n;
}

void checkInteger(std::string_view text) {
  auto got = cli::ParseInteger(text);
  if (got.ok()) {
    auto again = cli::ParseInteger(std::to_string(*got));
    FUZZ_CHECK(again.ok() && *again == *got, std::to_string(*got));
  } else {
    FUZZ_CHECK(got.error().Is(cli::ErrParse()) || got.error().Is(cli::ErrRange()), got.error().message());
  }
  if (text.size() > kMaxRegexInput) return;
  const std::string s(text);
  if (!std::regex_match(s, integerSyntax())) {
    FUZZ_CHECK(!got.ok(), Show(s) + " gave " + std::to_string(*got));
    return;
  }
  const bool negative = s[0] == '-';
  const i128 magnitude = integerMagnitude(s);
  const i128 value = negative ? -magnitude : magnitude;
  if (value < INT64_MIN || value > INT64_MAX) {
    FUZZ_CHECK(!got.ok() && got.error().Is(cli::ErrRange()), Show(s));
  } else {
    FUZZ_CHECK(got.ok() && *got == static_cast<int64_t>(value),
               Show(s) + " gave " + (got.ok() ? std::to_string(*got) : got.error().message()));
  }
}

void checkBoolean(std::string_view text) {
  auto got = cli::ParseBoolean(text);
  const bool isTrue = text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
  const bool isFalse =
      text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False";
  if (isTrue || isFalse) {
    FUZZ_CHECK(got.ok() && *got == isTrue, Show(text));
  } else {
    FUZZ_CHECK(!got.ok() && got.error().Is(cli::ErrParse()), Show(text));
  }
}

const std::regex& durationSyntax() {
  static const std::regex re(
      "[+-]?(0|(([0-9]+(\\.[0-9]*)?|\\.[0-9]+)(ns|us|\xC2\xB5s|\xCE\xBCs|ms|s|m|h))+)");
  return re;
}

const std::regex& durationPart() {
  static const std::regex re("([0-9]*)(\\.([0-9]*))?(ns|us|\xC2\xB5s|\xCE\xBCs|ms|s|m|h)");
  return re;
}

int64_t unitNanoseconds(const std::string& unit) {
  if (unit == "ns") return 1;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 1'000;  // us, µs, μs
}

void checkDuration(std::string_view text) {
  auto got = platform::ParseDuration(text);
  if (got.ok()) {
    std::string shown = platform::FormatDuration(*got);
    auto again = platform::ParseDuration(shown);
    FUZZ_CHECK(again.ok() && *again == *got,
               Show(text) + " is " + std::to_string(got->count()) + "ns, shown as " + Show(shown));
  } else {
    FUZZ_CHECK(got.error().message() == "invalid duration " + platform::Quote(text), got.error().message());
  }
  if (text.size() > kMaxRegexInput) return;
  const std::string s(text);
  if (!std::regex_match(s, durationSyntax())) {
    FUZZ_CHECK(!got.ok(), Show(s) + " gave " + std::to_string(got->count()));
    return;
  }
  // The exact value, capped far beyond the 64-bit range, and how many
  // numbers had a fraction (each may round by a nanosecond).
  const i128 cap = i128(1) << 70;
  i128 total = 0;
  int fractions = 0;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), durationPart()); it != std::sregex_iterator(); ++it) {
    const i128 unit = unitNanoseconds((*it)[4].str());
    const std::string whole = (*it)[1].str();
    const std::string frac = (*it)[3].str();
    i128 v = 0;
    for (char c : whole) v = std::min(cap, v * 10 + (c - '0'));
    v = std::min(cap, v * unit);
    if (frac.find_first_not_of('0') != std::string::npos) {
      ++fractions;
      i128 num = 0, den = 1;
      for (char c : frac.substr(0, 24)) {
        num = num * 10 + (c - '0');
        den *= 10;
      }
      v += num * unit / den;
    }
    total = std::min(cap, total + v);
  }
  const bool negative = s[0] == '-';
  const i128 limit = negative ? -i128(INT64_MIN) : i128(INT64_MAX);
  if (total > limit + fractions) {
    FUZZ_CHECK(!got.ok(), Show(s) + " is out of range but gave " + std::to_string(got->count()));
  } else if (total + fractions <= limit) {
    FUZZ_CHECK(got.ok(), Show(s) + ": " + got.error().message());
    const i128 value = negative ? -i128(got->count()) : i128(got->count());
    const i128 diff = value > total ? value - total : total - value;
    FUZZ_CHECK(diff <= fractions, Show(s) + " gave " + std::to_string(got->count()) + "ns");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkInteger(text);
  checkBoolean(text);
  checkDuration(text);
  return 0;
}
