#include "scanner/target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace virelle::scanner {
namespace {

struct SplitCase {
  std::string target;
  std::string host;  // empty when the split fails
  int64_t port = 0;
  std::string error;
};

TEST(SplitTarget, Cases) {
  const std::string badPort = "invalid target port";
  const std::vector<SplitCase> cases = {
      {"example.com", "example.com", 443, ""},
      {"  Example.COM:8443 \t", "Example.COM", 8443, ""},
      {"example.com:", "", 0, badPort},
      {"example.com:0", "", 0, badPort},
      {"example.com:65536", "", 0, badPort},
      {"example.com:65535", "example.com", 65535, ""},
      {"example.com:+443", "example.com", 443, ""},
      {"example.com:0443", "example.com", 443, ""},
      {"example.com:-1", "", 0, badPort},
      {"example.com:-0", "", 0, badPort},
      {"example.com:+", "", 0, badPort},
      {"example.com: 443", "", 0, badPort},
      {"example.com:4_43", "", 0, badPort},
      {"example.com:0x1bb", "", 0, badPort},
      {"example.com:99999999999999999999999", "", 0, badPort},
      {"192.0.2.1:8443", "192.0.2.1", 8443, ""},
      {"192.0.2.1", "192.0.2.1", 443, ""},
      {"[2001:db8::1]", "2001:db8::1", 443, ""},
      {"[2001:DB8:0::1]:8443", "2001:db8::1", 8443, ""},
      {"2001:db8::1", "2001:db8::1", 443, ""},
      {"::ffff:192.0.2.1", "192.0.2.1", 443, ""},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1", 80, ""},
      {"[192.0.2.1]:80", "192.0.2.1", 80, ""},
      {"[example.com]:80", "example.com", 80, ""},
      {"", "", 0, "target is required"},
      {" \t\u00a0", "", 0, "target is required"},
      {"a_b.example", "", 0, "invalid target host: invalid host \"a_b.example\""},
      {"a_b.example:0", "", 0, "invalid target host: invalid host \"a_b.example\""},
      {":443", "", 0, "invalid target host: address is required"},
      {"[]:443", "", 0, "invalid target host: address is required"},
      {"example.com:443:1", "", 0, "invalid target host: invalid host \"example.com:443:1\""},
      {"[2001:db8::1]8443", "", 0, "invalid target host: invalid host \"[2001:db8::1]8443\""},
      {"[::1]:443]", "", 0, "invalid target host: invalid host \"::1]:443\""},
      {"a[b:443", "", 0, "invalid target host: invalid host \"a[b:443\""},
      {"[a[b]:443", "", 0, "invalid target host: invalid host \"[a[b]:443\""},
      {"fe80::1%eth0", "", 0, "invalid target host: invalid host \"fe80::1%eth0\""},
      {"[fe80::1%eth0]:443", "", 0, "invalid target host: invalid host \"fe80::1%eth0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    platform::ErrorOr<TargetEndpoint> r = splitTarget(c.target);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << r->Host << " " << r->Port;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Host, c.host);
    EXPECT_EQ(r->Port, c.port);
  }
}

// A pasted URL says what it is and what to give instead, wherever it is
// written; text that only resembles one is left to the usual checks.
TEST(CheckNotURL, Cases) {
  auto url = [](const std::string& text, const std::string& host) {
    return "invalid target \"" + text + "\": give the host name (" + host + "), not a URL";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://alpha.test/", url("https://alpha.test/", "alpha.test")},
      {"https://alpha.test", url("https://alpha.test", "alpha.test")},
      {"HTTPS://alpha.test:8443/a/b?c#d", url("HTTPS://alpha.test:8443/a/b?c#d", "alpha.test:8443")},
      {"http://user:pw@alpha.test/", url("http://user:pw@alpha.test/", "alpha.test")},
      {"https://[2001:db8::1]:444/", url("https://[2001:db8::1]:444/", "[2001:db8::1]:444")},
      {"git+ssh://alpha.test", url("git+ssh://alpha.test", "alpha.test")},
      {"alpha.test", ""},
      {"10.0.0.0/24", ""},
      {"://alpha.test", ""},
      {"1http://alpha.test", ""},
      {"https:///path", ""},
      {"a/b://c", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    platform::Error e = CheckNotURL(text);
    EXPECT_EQ(e.message(), want);
    EXPECT_EQ(e.Is(ErrURLTarget()), !want.empty());
    if (!want.empty()) {
      EXPECT_EQ(splitTarget(text).error().message(), want);
      EXPECT_EQ(ValidateCIDRPrefix(text).message(), want);
    }
  }
}

TEST(ValidateCIDRPrefix, Cases) {
  const std::string tooBroad = " is too broad: minimum allowed prefix is /19 (e.g. x.x.x.x/19 covers 8192 IPs)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.0/19", ""},
      {" 1.2.3.0/24\t", ""},
      {"1.2.3.4/32", ""},
      {"2001:db8::/19", ""},
      {"2001:db8::/128", ""},
      {"1.2.3.0/18", "CIDR /18" + tooBroad},
      {"0.0.0.0/0", "CIDR /0" + tooBroad},
      {"2001:db8::/18", "CIDR /18" + tooBroad},
      {"1.2.3.0/33", "invalid CIDR address: 1.2.3.0/33"},
      {"  1.2.3.0/x  ", "invalid CIDR address: 1.2.3.0/x"},
      {"example.com/24", "invalid CIDR address: example.com/24"},
      {"1.2.3.0/", "invalid CIDR address: 1.2.3.0/"},
      {" https://alpha.test/ ", "invalid target \"https://alpha.test/\": give the host name (alpha.test), not a URL"},
  };
  for (const auto& [range, want] : cases) {
    SCOPED_TRACE(range);
    EXPECT_EQ(ValidateCIDRPrefix(range).message(), want);
  }
}

struct EnumerateCase {
  std::string range;
  int64_t limit;
  size_t count;
  std::vector<std::pair<size_t, std::string>> samples;  // index, address
};

// Every address a walk produces, in order.
std::vector<std::string> walkAll(CIDRWalker walker) {
  std::vector<std::string> addresses;
  while (std::optional<std::string> address = walker.Next()) addresses.push_back(std::move(*address));
  return addresses;
}

TEST(CIDRWalker, WalksTheRangeUpToTheLimit) {
  const std::vector<EnumerateCase> cases = {
      {"1.2.3.77/24", 0, 256, {{0, "1.2.3.0"}, {1, "1.2.3.1"}, {255, "1.2.3.255"}}},
      {"1.2.3.77/24", -5, 256, {{0, "1.2.3.0"}, {255, "1.2.3.255"}}},
      {"1.2.3.77/24", 256, 256, {{0, "1.2.3.0"}, {255, "1.2.3.255"}}},
      {"1.2.3.77/24", 1000, 256, {{255, "1.2.3.255"}}},
      {"1.2.3.77/24", 10, 10, {{0, "1.2.3.0"}, {9, "1.2.3.9"}}},
      {"1.2.3.0/19", 256, 256, {{0, "1.2.0.0"}, {255, "1.2.0.255"}}},
      {"10.0.0.1/23", 0, 512, {{255, "10.0.0.255"}, {256, "10.0.1.0"}, {511, "10.0.1.255"}}},
      {"255.255.255.254/31", 0, 2, {{0, "255.255.255.254"}, {1, "255.255.255.255"}}},
      {" 192.0.2.9/32 ", 0, 1, {{0, "192.0.2.9"}}},
      {"::ffff:1.2.3.0/126", 0, 4, {{0, "1.2.3.0"}, {3, "1.2.3.3"}}},
      {"2001:db8::fffe/127", 0, 2, {{0, "2001:db8::fffe"}, {1, "2001:db8::ffff"}}},
      {"2001:db8::ff:ffff/120", 0, 256, {{0, "2001:db8::ff:ff00"}, {255, "2001:db8::ff:ffff"}}},
      {"2001:db8:0:0:0:0:ffff:ffff/111", 3, 3, {{0, "2001:db8::fffe:0"}, {2, "2001:db8::fffe:2"}}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127", 0, 2, {{1, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
      {"::/0", 3, 3, {{0, "::"}, {1, "::1"}, {2, "::2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " limit " + std::to_string(c.limit));
    platform::ErrorOr<CIDRWalker> walker = CIDRWalker::Make(c.range, c.limit);
    ASSERT_TRUE(walker.ok()) << walker.error().message();
    EXPECT_EQ(walker->Count(), c.count);
    const std::vector<std::string> addresses = walkAll(*walker);
    ASSERT_EQ(addresses.size(), c.count);
    for (const auto& [index, addr] : c.samples) EXPECT_EQ(addresses[index], addr) << "index " << index;
  }
}

TEST(CIDRWalker, RefusesTextThatIsNotARange) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" 1.2.3.0/33 ", "invalid CIDR address: 1.2.3.0/33"},
      {"1.2.3.0", "invalid CIDR address: 1.2.3.0"},
  };
  for (const auto& [range, want] : cases) {
    SCOPED_TRACE(range);
    platform::ErrorOr<CIDRWalker> r = CIDRWalker::Make(range, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
  }
}

// An unlimited walk of a huge IPv6 range hands out addresses one at a time;
// were the range materialised first, this test would never finish.
TEST(CIDRWalker, UnlimitedHugeRangeIsLazy) {
  platform::ErrorOr<CIDRWalker> walker = CIDRWalker::Make("2001:db8::/19", 0);
  ASSERT_TRUE(walker.ok()) << walker.error().message();
  EXPECT_EQ(walker->Count(), UINT64_MAX);
  std::vector<std::string> first;
  for (int i = 0; i < 10; ++i) {
    std::optional<std::string> addr = walker->Next();
    ASSERT_TRUE(addr);
    first.push_back(*addr);
  }
  EXPECT_EQ(first.front(), "2001::");
  EXPECT_EQ(first.back(), "2001::9");
}

TEST(CIDRWalker, StopsAtTheEndAndCounts) {
  platform::ErrorOr<CIDRWalker> walker = CIDRWalker::Make("192.0.2.0/30", 0);
  ASSERT_TRUE(walker.ok());
  EXPECT_EQ(walker->Count(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(walker->Next());
  EXPECT_FALSE(walker->Next());
  EXPECT_FALSE(walker->Next());

  const std::vector<std::tuple<std::string, int64_t, uint64_t>> counts = {
      {"1.2.3.0/24", 0, 256},  {"1.2.3.0/24", 10, 10},      {"1.2.3.0/24", 300, 256},
      {"0.0.0.0/0", 0, 1ull << 32}, {"::/65", 0, 1ull << 63}, {"::/64", 0, UINT64_MAX},
      {"::/0", 7, 7},
  };
  for (const auto& [range, limit, want] : counts) {
    SCOPED_TRACE(range + " limit " + std::to_string(limit));
    platform::ErrorOr<CIDRWalker> w = CIDRWalker::Make(range, limit);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->Count(), want);
  }

  platform::ErrorOr<CIDRWalker> bad = CIDRWalker::Make(" 1.2.3.4/40 ", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid CIDR address: 1.2.3.4/40");
}

TEST(IncIP, CarriesAndWraps) {
  using Bytes = std::vector<uint8_t>;
  const std::vector<std::pair<Bytes, Bytes>> cases = {
      {{1, 2, 3, 4}, {1, 2, 3, 5}},
      {{1, 2, 3, 255}, {1, 2, 4, 0}},
      {{1, 255, 255, 255}, {2, 0, 0, 0}},
      {{255, 255, 255, 255}, {0, 0, 0, 0}},
      {Bytes(16, 255), Bytes(16, 0)},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {{}, {}},
  };
  for (auto [addr, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(addr));
    incIP(addr);
    EXPECT_EQ(addr, want);
  }
}

}  // namespace
}  // namespace virelle::scanner
