/*
 * Checks a set of IP addresses and CIDR blocks that is filled entry by entry, sealed, and then
 * queried. The queries ask whether an address is in the set, how many merged intervals it holds,
 * and how many addresses of a consecutive walk it covers. Two helpers turn text into addresses and
 * sealed sets and record a test failure on bad input, so the cases hold just literals and expected
 * answers.
 */
#include "netsafe/address_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace virelle::netsafe {
namespace {

platform::IPAddr ip(const std::string& text) {
  std::optional<platform::IPAddr> parsed = platform::ParseIP(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(platform::IPAddr{});
}

AddressSet setOf(const std::vector<std::string>& entries) {
  AddressSet set;
  for (const std::string& entry : entries) EXPECT_TRUE(set.Add(entry).ok()) << entry;
  // Seal comes after the last Add; callers get the set const and only query it.
  set.Seal();
  return set;
}

TEST(AddressSet, RefusesWhatIsNeitherAnAddressNorABlock) {
  for (const char* entry : {"", "example.test", "192.0.2.256", "192.0.2.0/33", "2001:db8::/129", "192.0.2.0/",
                            "/24", "192.0.2.1 192.0.2.2", "fe80::1%eth0", "[2001:db8::1]"}) {
    SCOPED_TRACE(entry);
    AddressSet set;
    platform::Error err = set.Add(entry);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), std::string("invalid address or CIDR block: ") + entry);
  }
}

TEST(AddressSet, ContainsAddressesAndBlocksOfBothFamilies) {
  const AddressSet set = setOf({" 192.0.2.7 ", "198.51.100.0/24", "2001:db8::/32", "2001:db8:1::5", "203.0.113.9/24",
                                "::ffff:10.9.0.0/112"});
  struct Case {
    const char* address;
    bool in;
  };
  const Case cases[] = {
      {"192.0.2.7", true},        {"192.0.2.6", false},         {"192.0.2.8", false},
      {"198.51.100.0", true},     {"198.51.100.255", true},     {"198.51.101.0", false},
      {"198.51.99.255", false},   {"203.0.113.0", true},        {"203.0.113.255", true},
      {"2001:db8::1", true},      {"2001:db8:ffff::1", true},   {"2001:db9::", false},
      {"::ffff:192.0.2.7", true},  // a mapped address is its IPv4 address
      {"10.9.3.4", true},           // a mapped block is an IPv4 block
      {"10.10.0.0", false},       {"::c000:207", false},        {"192.0.2.7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(set.Contains(ip(c.address)), c.in);
  }
  EXPECT_FALSE(AddressSet().Contains(ip("192.0.2.7")));
}

TEST(AddressSet, MergesOverlappingAndAdjacentBlocks) {
  const AddressSet set = setOf({"10.0.0.0/25", "10.0.0.128/25", "10.0.0.5", "10.0.1.0/24", "10.0.3.0/24",
                                "::/0", "2001:db8::/32"});
  EXPECT_EQ(set.Intervals(), 3u);  // 10.0.0.0-10.0.1.255, 10.0.3.0/24, all of IPv6
  EXPECT_TRUE(set.Contains(ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_FALSE(set.Contains(ip("10.0.2.0")));
}

TEST(AddressSet, CountsTheExcludedAddressesOfAWalk) {
  const AddressSet set = setOf({"192.0.2.2", "192.0.2.8/30", "192.0.2.250/31", "2001:db8::/127"});
  // One address, plus four from .8 to .11, plus .250 and .251 make 7.
  EXPECT_EQ(set.CountIn(ip("192.0.2.0"), 256), 7u);
  EXPECT_EQ(set.CountIn(ip("192.0.2.0"), 10), 3u);  // .2, .8, .9
  // The walk covers .3 to .7, which lies between two entries.
  EXPECT_EQ(set.CountIn(ip("192.0.2.3"), 5), 0u);
  EXPECT_EQ(set.CountIn(ip("192.0.2.0"), 0), 0u);
  EXPECT_EQ(set.CountIn(ip("2001:db8::"), 1000), 2u);
  // The walk stops at the end of the family's space.
  EXPECT_EQ(setOf({"255.255.255.255"}).CountIn(ip("255.255.255.0"), 1000), 1u);
}

}  // namespace
}  // namespace virelle::netsafe
