#include "platform/base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/base/text.h"

namespace virelle::platform {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMax{std::numeric_limits<int64_t>::max()};
constexpr Duration kMin{std::numeric_limits<int64_t>::min()};

TEST(ParseDuration, AcceptsTheGrammar) {
  const struct {
    std::string text;
    Duration want;
  } cases[] = {
      // A lone zero needs no unit, signed or not.
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"-1s", -1s},
      {"1478s", 1478s},
      // Fractions, with digits on either side of the point.
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.5s", 1500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      // Every unit, both spellings of micro included.
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"300ms", 300ms},
      {"14s", 14s},
      {"15m", 15min},
      {"16h", 16h},
      // Several numbers in any order.
      {"1m30s", 90s},
      {"3h30m", 210min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      // Fractions of large units stay exact to the nanosecond.
      {"0.3333333333333333333h", 20min},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      // The ends of the range.
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ErrorOr<Duration> got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDuration, RejectsOtherText) {
  const std::string cases[] = {
      "",
      "5",       // a number other than 0 needs a unit
      "1m30",    // so does the last one
      "-",
      "+",
      "s",
      ".",
      "-.",
      ".s",
      "+.s",
      "--5s",
      "1d",      // unknown unit
      "5S",      // units are lower case
      "5 s",
      " 5s",
      "5s ",
      "1e3s",
      "1,5s",
      "00",
      "\xb5s",   // a micro sign cut in half
      "1\xc2s",
      "\x85\x85",
      "9223372036854775808ns",   // one past the largest
      "9223372036854775.808us",
      "9223372036s854ms775us808ns",
      "-9223372036854775809ns",  // one past the smallest
      "3000000h",
      "99999999999999999999s",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(Quote(text));
    ErrorOr<Duration> got = ParseDuration(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "invalid duration " + Quote(text));
  }
}

TEST(FormatDuration, PrintsCompactText) {
  const struct {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {-1500ms, "-1.5s"},
      {4s, "4s"},
      {10s, "10s"},
      {90s, "1m30s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {-1ns, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(FormatDuration, ParsesBackToTheSameSpan) {
  for (Duration d : {Duration(0ns), Duration(1ns), Duration(1100ns), Duration(2200us), Duration(90s),
                     Duration(8min + 1ns), Duration(-1h), kMax, kMin}) {
    SCOPED_TRACE(d.count());
    ErrorOr<Duration> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace virelle::platform
