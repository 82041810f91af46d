// Test labels: posix
#include "platform/base/ip.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace virelle::platform {
namespace {

// One text for ParseIP, with the text FormatIP has to give for the address read from it.
struct LiteralCase {
  std::string text;
  std::optional<std::string> canonical;  // nullopt: not an address literal
};

TEST(LooksLikeIPv4Number, TheLooseFormsOfAnIPv4Address) {
  struct Case {
    const char* name;
    bool want;
  };
  // Edges worth keeping: 0x without digits counts as a number, and 7f.1 does not, because
  // hexadecimal digits need the prefix. A fifth part, an empty part or a trailing dot rules the
  // text out.
  const Case cases[] = {
      {"0177.0.0.1", true},  {"0x7f.1", true},         {"127.1", true},      {"2130706433", true},
      {"127.0.0.01", true},  {"0X7F.0.0.0xA", true},   {"1.2.3.4", true},    {"0x", true},
      {"999.999.999.999", true},
      {"1.2.3.4.5", false},  {"", false},              {"1..2", false},      {"1.2.", false},
      {".1", false},         {"0x7g.1", false},        {"a.test", false},    {"1.2.3.test", false},
      {"7f.1", false},       {"-1", false},            {"1 .2", false},      {"::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LooksLikeIPv4Number(c.name), c.want);
  }
}

// ParseIP takes only strict literals: four decimal parts without leading zeros, or IPv6 text
// without brackets, zone or port. FormatIP then writes one canonical form, so different spellings
// of an address end up equal.
TEST(ParseIP, LiteralsAndCanonicalText) {
  // The longest run of zero groups becomes "::", as in 1:0:0:1:0:0:0:1, which gives 1:0:0:1::1. Of
  // two equally long runs the first is shortened, and a single zero group stays 0. A mapped
  // address prints as IPv4: in ::ffff:c000:201 the bytes c0 00 02 01 are 192.0.2.1.
  const std::vector<LiteralCase> cases = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.100", "10.0.0.100"},
      {"192.0.2.01", std::nullopt},
      {"00.0.0.0", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4:443", std::nullopt},
      {"", std::nullopt},

      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::FFFF:192.0.2.1", "192.0.2.1"},
      {"::ffff:c000:201", "192.0.2.1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::0.0.0.1", "::1"},
      {"::a00:1", "::a00:1"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"0001:00a0:0B00:c000::", "1:a0:b00:c000::"},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"::1:2:3:4:5:6:7:8", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1::2::3", std::nullopt},
      {":::", std::nullopt},
      {":1::", std::nullopt},
      {"::1:", std::nullopt},
      {":1:2:3:4:5:6:7", std::nullopt},
      {"12345::", std::nullopt},
      {"::g", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"::1.2.3.04", std::nullopt},
      {"::ffff:1.2.3", std::nullopt},
      {"::1.2.3.4:5", std::nullopt},
      {"1.2.3.4::", std::nullopt},
      {"1.2.3.4::1", std::nullopt},
      {" ::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IPAddr> addr = ParseIP(c.text);
    // Has to stop the test on a mismatch, since the canonical text is dereferenced below whenever
    // an address was parsed.
    ASSERT_EQ(addr.has_value(), c.canonical.has_value());
    if (addr) {
      EXPECT_EQ(FormatIP(*addr), *c.canonical);
    }
  }
}

TEST(ParseIP, FamilyFollowsTheText) {
  EXPECT_EQ(ParseIP("192.0.2.1")->len, 4);
  std::optional<IPAddr> mapped = ParseIP("::ffff:192.0.2.1");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->len, 16);
  EXPECT_TRUE(IsIPv4Mapped(*mapped));
  EXPECT_FALSE(IsIPv4Mapped(*ParseIP("::192.0.2.1")));
  EXPECT_FALSE(IsIPv4Mapped(*ParseIP("192.0.2.1")));
}

// glibc's inet_pton is strict in the same way (dotted quads without leading
// zeros, RFC 4291 text without zones), so it serves as an independent oracle
// over many generated texts, valid and broken.
TEST(ParseIP, AgreesWithInetPtonOnGeneratedTexts) {
  // The fixed seed repeats the same sequence of random numbers on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(20240611);
  // Only characters that occur in address literals, which keeps random texts close to the grammar.
  const std::string alphabet = "0123456789abcdefABCDEF:.";
  const std::vector<std::string> seeds = {"::",       "::1",         "1:2:3:4:5:6:7:8", "64:ff9b::192.0.2.33",
                                          "10.0.0.1", "255.0.25.99", "::ffff:1.2.3.4",  "fe80::1:2"};
  // Gives an index from 0 to n - 1. n must not be 0, because n - 1 would wrap around.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    // Even rounds build a random text of 0 to 23 characters. Odd rounds make one to three edits to
    // a valid address, which reach near misses and valid variants that random text would rarely
    // hit.
    if (i % 2 == 0) {
      size_t len = pick(24);
      for (size_t k = 0; k < len; ++k) text.push_back(alphabet[pick(alphabet.size())]);
    } else {
      text = seeds[pick(seeds.size())];
      for (size_t edits = pick(3) + 1; edits > 0; --edits) {
        // The position may be one past the last character. An insertion appends there; the other
        // two edits need an existing character and are skipped.
        size_t at = pick(text.size() + 1);
        switch (pick(3)) {
          case 0: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
          case 1: if (at < text.size()) text.erase(at, 1); break;
          default: if (at < text.size()) text[at] = alphabet[pick(alphabet.size())]; break;
        }
      }
    }
    SCOPED_TRACE(text);
    unsigned char buf[16];
    bool v4 = inet_pton(AF_INET, text.c_str(), buf) == 1;
    // IPv6 is tried only after IPv4 has failed, so on success buf holds the bytes of the family
    // that matched.
    bool v6 = !v4 && inet_pton(AF_INET6, text.c_str(), buf) == 1;
    std::optional<IPAddr> addr = ParseIP(text);
    ASSERT_EQ(addr.has_value(), v4 || v6);
    if (!addr) continue;
    ASSERT_EQ(addr->len, v4 ? 4 : 16);
    ASSERT_TRUE(std::equal(buf, buf + addr->len, addr->bytes.begin()));
  }
}

// inet_ntop follows RFC 5952 too, except that it writes a dotted tail for
// addresses whose first five groups are zero; those are left out here.
TEST(FormatIP, AgreesWithInetNtopAndRoundTrips) {
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) {
    IPAddr addr;
    addr.len = 16;
    for (int g = 0; g < 8; ++g) {
      // Mostly zero groups, so that runs of every length occur.
      uint32_t r = rng();
      // The group is zero unless the two low bits of r are both 0, so about three groups in four
      // are zero. The value comes from the upper 16 bits, which that choice does not touch.
      uint16_t v = (r & 3) ? 0 : static_cast<uint16_t>(r >> 16);
      // Addresses are stored in network order, high byte first: group 0x2001 becomes 0x20, 0x01.
      addr.bytes[2 * g] = static_cast<uint8_t>(v >> 8);
      addr.bytes[2 * g + 1] = static_cast<uint8_t>(v);
    }
    std::string text = FormatIP(addr);
    SCOPED_TRACE(text);
    std::optional<IPAddr> back = ParseIP(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, addr);
    // Ten zero bytes are the first five groups. The skip comes after the round trip, so these
    // addresses are still parsed back and miss only the comparison with inet_ntop.
    bool leadingZero = std::all_of(addr.bytes.begin(), addr.bytes.begin() + 10, [](uint8_t b) { return b == 0; });
    if (leadingZero) continue;
    char buf[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, addr.bytes.data(), buf, sizeof buf), nullptr);
    ASSERT_EQ(text, buf);
  }
}

TEST(IPFromBytes, OnlyFourOrSixteenBytes) {
  // The bytes after the first four are zero, so 16 of them read as c000:201::. The array has 17 so
  // that the longest length tried below stays inside it.
  const uint8_t raw[17] = {192, 0, 2, 1};
  for (size_t len : {0, 1, 3, 5, 15, 17}) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(IPFromBytes({raw, len}));
  }
  std::optional<IPAddr> v4 = IPFromBytes({raw, 4});
  ASSERT_TRUE(v4);
  EXPECT_EQ(FormatIP(*v4), "192.0.2.1");
  std::optional<IPAddr> v6 = IPFromBytes({raw, 16});
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->len, 16);
  EXPECT_EQ(FormatIP(*v6), "c000:201::");
}

// bits and width are compared only when the parse succeeds, so failing rows leave them at 0. width
// is that of the address as parsed: 32 or 128.
struct CIDRCase {
  std::string text;
  std::optional<std::string> network;  // nullopt: the parse fails
  int bits = 0;
  int width = 0;
};

TEST(ParseCIDR, RangesAndErrors) {
  const std::vector<CIDRCase> cases = {
      {"1.2.3.77/24", "1.2.3.0", 24, 32},
      {"1.2.3.77/32", "1.2.3.77", 32, 32},
      {"1.2.3.77/0", "0.0.0.0", 0, 32},
      {"255.255.255.255/31", "255.255.255.254", 31, 32},
      {"1.2.255.255/19", "1.2.224.0", 19, 32},
      {"1.2.3.0/024", "1.2.3.0", 24, 32},
      {"2001:db8::1/19", "2001::", 19, 128},
      {"2001:db8::1/32", "2001:db8::", 32, 128},
      {"2001:db8::ffff/125", "2001:db8::fff8", 125, 128},
      {"::1/128", "::1", 128, 128},
      {"::/0", "::", 0, 128},
      {"::ffff:1.2.3.77/120", "1.2.3.0", 120, 128},
      {"1.2.3.4/33", std::nullopt},
      {"::/129", std::nullopt},
      {"1.2.3.4/99999999999999999999", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"/24", std::nullopt},
      {"1.2.3.4/-1", std::nullopt},
      {"1.2.3.4/+24", std::nullopt},
      {"1.2.3.4/24/1", std::nullopt},
      {"1.2.3.4/0x18", std::nullopt},
      {" 1.2.3.0/24", std::nullopt},
      {"1.2.3.0/ 24", std::nullopt},
      {"1.2.3.0/24 ", std::nullopt},
      {"1.2.3/24", std::nullopt},
      {"01.2.3.0/24", std::nullopt},
      {"fe80::%eth0/64", std::nullopt},
      {"example.com/24", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ErrorOr<IPPrefix> r = ParseCIDR(c.text);
    if (!c.network) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "invalid CIDR address: " + c.text);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(FormatIP(r->network), *c.network);
    EXPECT_EQ(r->network.len * 8, c.width);
    EXPECT_EQ(r->bits, c.bits);
    EXPECT_EQ(r->width, c.width);
  }
}

TEST(IPPrefix, ContainsOnlyItsFamilyAndLeadingBits) {
  struct Case {
    std::string prefix, addr;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"100.64.0.0/10", "100.64.0.0", true},
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false},
      {"100.64.0.0/10", "100.63.255.255", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"1.2.3.0/24", "::ffff:1.2.3.4", false},
      {"::ffff:1.2.3.0/120", "1.2.3.4", false},
      {"::ffff:1.2.3.0/120", "::ffff:1.2.3.4", true},
      {"::/0", "1.2.3.4", false},
      {"::/0", "ffff::1", true},
      {"2001::/32", "2001:0:4136:e378::1", true},
      {"2001::/32", "2001:db8::1", false},
      {"64:ff9b:1::/48", "64:ff9b:1:ffff::", true},
      {"64:ff9b:1::/48", "64:ff9b:2::", false},
      {"fec0::/10", "feff::1", true},
      {"fec0::/10", "fe80::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.addr);
    ErrorOr<IPPrefix> prefix = ParseCIDR(c.prefix);
    ASSERT_TRUE(prefix.ok());
    std::optional<IPAddr> addr = ParseIP(c.addr);
    ASSERT_TRUE(addr);
    EXPECT_EQ(prefix->Contains(*addr), c.inside);
  }
}

}  // namespace
}  // namespace virelle::platform
