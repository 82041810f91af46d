/*
 * Pins down which addresses count as blocked, given as raw bytes in network order. One table runs
 * parsed addresses through the check, with the nearest neighbours of many ranges on both sides of
 * the edge. The other tests cover byte spans of the wrong length and the exact contents and order
 * of the prefix tables.
 */
#include "netsafe/blocked.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/ip.h"

namespace virelle::netsafe {
namespace {

struct BlockCase {
  std::string addr;
  bool blocked;
};

TEST(IsBlockedIP, Addresses) {
  const std::vector<BlockCase> cases = {
      // IPv4 classes and the shared address space, with their edges.
      {"127.0.0.1", true}, {"127.255.255.255", true}, {"10.1.2.3", true}, {"172.16.0.1", true},
      {"172.31.255.255", true}, {"192.168.1.1", true}, {"169.254.169.254", true}, {"224.0.0.251", true},
      {"0.0.0.0", true}, {"100.64.0.1", true}, {"100.127.255.255", true},
      {"172.15.255.255", false}, {"172.32.0.0", false}, {"100.63.255.255", false}, {"100.128.0.0", false},
      {"224.0.1.1", false}, {"239.255.255.250", false}, {"255.255.255.255", false}, {"0.1.2.3", false},
      {"198.18.0.1", false}, {"192.0.2.1", false}, {"11.0.0.1", false}, {"192.169.0.1", false},
      // IPv6 classes and prefixes.
      {"::1", true}, {"::", true}, {"fc00::1", true}, {"fd00::1", true}, {"fe80::1", true},
      {"febf::1", true}, {"ff02::1", true}, {"ff12::2", true}, {"fff2::1", true}, {"fec0::1", true},
      {"feff::1", true}, {"2002:a00:1::1", true}, {"2001:0:4136:e378::1", true}, {"64:ff9b:1::1", true},
      {"ff05::2", false}, {"ff0e::1", false}, {"ff03::1", false}, {"fbff::1", false}, {"fe00::1", false},
      {"2001:db8::1", false}, {"2001:1::1", false}, {"2003::1", false}, {"64:ff9b:2::1", false},
      {"::a00:1", false}, {"::7f00:1", false}, {"::2", false}, {"2606:4700::1111", false},
      // IPv4-mapped forms count as their IPv4 address.
      {"::ffff:127.0.0.1", true}, {"::ffff:100.64.0.1", true}, {"::ffff:0.0.0.0", true},
      {"::ffff:192.0.2.1", false},
      // NAT64 is judged by the embedded IPv4 address.
      {"64:ff9b::7f00:1", true}, {"64:ff9b::a00:1", true}, {"64:ff9b::6440:1", true},
      {"64:ff9b::a9fe:a9fe", true}, {"64:ff9b::", true},
      {"64:ff9b::c000:221", false}, {"64:ff9b::1:a00:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    std::optional<platform::IPAddr> addr = platform::ParseIP(c.addr);
    // Ends the whole test on a bad literal, because addr is dereferenced next.
    ASSERT_TRUE(addr);
    EXPECT_EQ(IsBlockedIP(addr->data()), c.blocked);
  }
}

TEST(IsBlockedIP, OtherLengthsAreNoAddress) {
  // The array has 17 bytes so that the longest span below stays inside it.
  const uint8_t loopback[17] = {127, 0, 0, 1};
  for (size_t len : {0, 1, 3, 5, 15, 17}) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(IsBlockedIP({loopback, len}));
  }
  // The same leading bytes are blocked at length 4, so the refusals above come from the length
  // alone.
  EXPECT_TRUE(IsBlockedIP({loopback, 4}));
}

TEST(BlockedPrefixes, TablesInOrder) {
  const char* want[] = {"100.64.0.0", "2002::", "2001::", "64:ff9b:1::", "fec0::"};
  const int wantBits[] = {10, 16, 32, 48, 10};
  // The loop runs over the table and indexes both arrays, so a new prefix needs its entry at the
  // same position in each.
  for (size_t i = 0; i < blockedPrefixes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(platform::FormatIP(blockedPrefixes[i].network), want[i]);
    EXPECT_EQ(blockedPrefixes[i].bits, wantBits[i]);
  }
  // This prefix stands apart from the table because its addresses are not blocked as a whole.
  EXPECT_EQ(platform::FormatIP(nat64Prefix.network), "64:ff9b::");
  EXPECT_EQ(nat64Prefix.bits, 96);
}

}  // namespace
}  // namespace virelle::netsafe
