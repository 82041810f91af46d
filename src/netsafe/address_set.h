// A set of addresses given as single addresses and CIDR blocks, IPv4 and
// IPv6, such as the addresses whose owners asked not to be scanned. It is
// held as sorted, merged intervals, so a list of 100,000 blocks costs one
// binary search per address and 16 or 32 bytes per interval.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/ip.h"

namespace virelle::netsafe {

class AddressSet {
 public:
  // An address of either family as a number; IPv4 addresses, and IPv4
  // addresses written as IPv4-mapped IPv6, live in their own space.
  using Number = unsigned __int128;

  // Adds `entry`: an address ("192.0.2.7", "2001:db8::1") or a CIDR block
  // ("192.0.2.0/24", "2001:db8::/32"), surrounding white space ignored.
  // Fails with "invalid address or CIDR block: TEXT". Call Seal() before
  // asking.
  platform::Error Add(std::string_view entry);

  // Sorts and merges what was added. Adding after sealing needs another seal.
  void Seal();

  // Returns true iff `addr` (4 or 16 bytes; IPv4-mapped counts as IPv4) is
  // in the set. Safe from any thread once sealed.
  bool Contains(const platform::IPAddr& addr) const;

  // Returns how many of the addresses first .. first + count - 1 of the
  // family of `first` are in the set; the walk stops at the family's end.
  uint64_t CountIn(const platform::IPAddr& first, uint64_t count) const;

  // Returns true iff nothing was added.
  bool empty() const { return v4_.empty() && v6_.empty(); }

  // Returns the number of merged intervals, both families.
  size_t Intervals() const { return v4_.size() + v6_.size(); }

 private:
  using Interval = std::pair<Number, Number>;  // first and last, inclusive
  std::vector<Interval> v4_;
  std::vector<Interval> v6_;
};

}  // namespace virelle::netsafe
