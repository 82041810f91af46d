#include "netsafe/host.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace virelle::netsafe {
namespace {

struct HostCase {
  std::string text;
  std::string want;  // the normalised host, or the error message
  bool ok;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// A 253-byte name of 63-letter labels: 63*3 + 3 dots + 61 = 253.
const std::string kName253 = repeat('a', 63) + "." + repeat('b', 63) + "." + repeat('c', 63) + "." + repeat('d', 61);

TEST(NormalizeHost, Cases) {
  const std::vector<HostCase> cases = {
      {" \tAlpha.Beta9 \n", "Alpha.Beta9", true},
      {"\u00a0example.com\u0085", "example.com", true},
      {"\u3000example.com\u2029", "example.com", true},
      {"", "address is required", false},
      {"   ", "address is required", false},
      {"\t\r\n\v\f", "address is required", false},

      {"[2001:DB8:0:0:0:0:0:1]", "2001:db8::1", true},
      {"::FFFF:192.0.2.1", "192.0.2.1", true},
      {"[192.0.2.1]", "192.0.2.1", true},
      {" [::1] ", "::1", true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", true},
      {"[example.com]", "example.com", true},
      {"[ example.com]", "invalid host \" example.com\"", false},

      {"fe80::1%eth0", "invalid host \"fe80::1%eth0\"", false},
      {"[fe80::1%eth0]", "invalid host \"fe80::1%eth0\"", false},
      {"192.0.2.01", "192.0.2.01", true},
      {"256.1.1.1", "256.1.1.1", true},
      {"1.2.3", "1.2.3", true},
      {"12345", "12345", true},

      {"example.com.", "invalid host \"example.com.\"", false},
      {".example.com", "invalid host \".example.com\"", false},
      {"a..b", "invalid host \"a..b\"", false},
      {"-a.b", "invalid host \"-a.b\"", false},
      {"a-.b", "invalid host \"a-.b\"", false},
      {"a.-b", "invalid host \"a.-b\"", false},
      {"a.b-", "invalid host \"a.b-\"", false},
      {"a_b.example", "invalid host \"a_b.example\"", false},
      {"a b.example", "invalid host \"a b.example\"", false},
      {"example.com:443", "invalid host \"example.com:443\"", false},
      {"bücher.example", "invalid host \"bücher.example\"", false},
      {"a--b", "a--b", true},
      {"x", "x", true},
      {repeat('a', 64), repeat('a', 64), true},
      {kName253, kName253, true},
      {kName253 + "e", "invalid host \"" + kName253 + "e\"", false},

      {"[", "invalid host \"[\"", false},
      {"]", "invalid host \"]\"", false},
      {"[]", "invalid host \"\"", false},
      {"[[::1]]", "invalid host \"[::1]\"", false},
      {"a\"b", "invalid host \"a\\\"b\"", false},
      {"a\\b", "invalid host \"a\\\\b\"", false},
      {"a\x01" "b", "invalid host \"a\\x01b\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::ErrorOr<std::string> r = NormalizeHost(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().message());
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
}

// The hand-written check must accept exactly what the regular expression
// accepts; std::regex serves as the oracle over generated texts.
TEST(MatchesHostnamePattern, AgreesWithTheRegularExpression) {
  const std::regex pattern(
      "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$");
  const std::string alphabet = "aZ09-._ :";
  std::mt19937 rng(42);
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    size_t len = std::uniform_int_distribution<size_t>(0, 12)(rng);
    for (size_t k = 0; k < len; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
    SCOPED_TRACE(text);
    ASSERT_EQ(MatchesHostnamePattern(text), std::regex_match(text, pattern));
  }
}

}  // namespace
}  // namespace virelle::netsafe
