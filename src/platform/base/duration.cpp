#include "platform/base/duration.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace virelle::platform {

namespace {

constexpr uint64_t kNegativeLimit = uint64_t{1} << 63;  // magnitude of the most negative span

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading decimal digits; nullopt when the value exceeds 2^63.
std::optional<uint64_t> leadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kNegativeLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kNegativeLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

struct Fraction {
  uint64_t digits = 0;  // the fraction's digits as an integer
  double scale = 1;     // 10 to the number of digits kept
};

// Consumes the digits after a decimal point. Digits beyond what 63 bits hold
// are consumed but add no precision.
Fraction leadingFraction(std::string_view& s) {
  Fraction f;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (f.digits > (kNegativeLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t next = f.digits * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kNegativeLimit) {
      overflow = true;
      continue;
    }
    f.digits = next;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

// Writes v's last `precision` decimal digits as a fraction (".5") in front of
// `*w`, omitting trailing zeros and the point when all are zero; returns v
// without those digits.
uint64_t formatFraction(char* buf, size_t* w, uint64_t v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void formatInt(char* buf, size_t* w, uint64_t v) {
  do {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

ErrorOr<Duration> ParseDuration(std::string_view text) {
  const Error invalid = Errorf("invalid duration %q", text);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid;
    size_t before = s.size();
    std::optional<uint64_t> whole = leadingInt(s);
    if (!whole) return invalid;
    bool hasWhole = s.size() != before;

    Fraction fraction;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t afterPoint = s.size();
      fraction = leadingFraction(s);
      hasFraction = s.size() != afterPoint;
    }
    if (!hasWhole && !hasFraction) return invalid;  // ".s", "-.s"

    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) return invalid;  // missing unit
    std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (!unit) return invalid;

    uint64_t v = *whole;
    if (v > kNegativeLimit / unit->nanoseconds) return invalid;
    v *= unit->nanoseconds;
    if (fraction.digits > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(fraction.digits) *
                                 (static_cast<double>(unit->nanoseconds) / fraction.scale));
      if (v > kNegativeLimit) return invalid;
    }
    total += v;
    if (total > kNegativeLimit) return invalid;
  }
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  if (total > kNegativeLimit - 1) return invalid;
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof buf;
  const int64_t count = d.count();
  const bool negative = count < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  if (u < 1'000'000'000) {
    // Below one second a single smaller unit reads better: "1.2ms".
    int precision;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      precision = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      precision = 3;
      buf[--w] = '\xb5';  // U+00B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      precision = 6;
      buf[--w] = 'm';
    }
    u = formatFraction(buf, &w, u, precision);
    formatInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = formatFraction(buf, &w, u, 9);
    formatInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      formatInt(buf, &w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        formatInt(buf, &w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace virelle::platform
