#include "netsafe/address_set.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/base/text.h"

namespace virelle::netsafe {

namespace {

using Number = AddressSet::Number;

// The address as a number in its family's space, and whether it is IPv4.
std::pair<Number, bool> numberOf(const platform::IPAddr& addr) {
  const bool v4 = addr.len == 4 || platform::IsIPv4Mapped(addr);
  const size_t from = addr.len == 4 ? 0 : (v4 ? 12 : 0);
  const size_t to = addr.len == 4 ? 4 : 16;
  Number n = 0;
  for (size_t i = from; i < to; ++i) n = (n << 8) | addr.bytes[i];
  return {n, v4};
}

template <class Intervals>
void sortAndMerge(Intervals& intervals) {
  std::sort(intervals.begin(), intervals.end());
  size_t kept = 0;
  for (size_t i = 0; i < intervals.size(); ++i) {
    if (kept > 0) {
      auto& last = intervals[kept - 1];
      // Overlapping and adjacent intervals merge; one that reaches the end
      // of the space takes in everything after it.
      if (last.second == ~Number{0} || intervals[i].first <= last.second + 1) {
        last.second = std::max(last.second, intervals[i].second);
        continue;
      }
    }
    intervals[kept++] = intervals[i];
  }
  intervals.resize(kept);
  intervals.shrink_to_fit();
}

}  // namespace

platform::Error AddressSet::Add(std::string_view entry) {
  const std::string_view text = platform::TrimSpace(entry);
  platform::IPAddr network;
  int bits = 0;
  int width = 0;
  if (text.find('/') != std::string_view::npos) {
    platform::ErrorOr<platform::IPPrefix> prefix = platform::ParseCIDR(text);
    if (!prefix.ok()) return platform::Errorf("invalid address or CIDR block: %s", std::string(text));
    network = prefix->network;
    bits = prefix->bits;
    width = prefix->width;
  } else {
    std::optional<platform::IPAddr> ip = platform::ParseIP(text);
    if (!ip) return platform::Errorf("invalid address or CIDR block: %s", std::string(text));
    network = *ip;
    width = ip->len == 4 ? 32 : 128;
    bits = width;
  }
  auto [first, v4] = numberOf(network);
  // A mapped block counts in the IPv4 space with the mapped prefix's bits.
  int hostBits = width - bits;
  const int spaceBits = v4 ? 32 : 128;
  if (hostBits > spaceBits) hostBits = spaceBits;
  const Number hostMask = hostBits >= 128 ? ~Number{0} : ((Number{1} << hostBits) - 1);
  first &= ~hostMask;
  (v4 ? v4_ : v6_).emplace_back(first, first | hostMask);
  return platform::Error();
}

void AddressSet::Seal() {
  sortAndMerge(v4_);
  sortAndMerge(v6_);
}

bool AddressSet::Contains(const platform::IPAddr& addr) const {
  if (addr.len != 4 && addr.len != 16) return false;
  auto [n, v4] = numberOf(addr);
  const std::vector<Interval>& intervals = v4 ? v4_ : v6_;
  // The last interval that starts at or before n.
  auto it = std::upper_bound(intervals.begin(), intervals.end(), n,
                             [](Number value, const Interval& i) { return value < i.first; });
  return it != intervals.begin() && n <= std::prev(it)->second;
}

uint64_t AddressSet::CountIn(const platform::IPAddr& first, uint64_t count) const {
  if (count == 0 || (first.len != 4 && first.len != 16)) return 0;
  auto [lo, v4] = numberOf(first);
  const Number spaceEnd = v4 ? Number{0xFFFFFFFFu} : ~Number{0};
  const Number span = Number{count} - 1;
  const Number hi = spaceEnd - lo < span ? spaceEnd : lo + span;
  const std::vector<Interval>& intervals = v4 ? v4_ : v6_;
  auto it = std::upper_bound(intervals.begin(), intervals.end(), lo,
                             [](Number value, const Interval& i) { return value < i.first; });
  if (it != intervals.begin()) --it;
  Number total = 0;
  for (; it != intervals.end() && it->first <= hi; ++it) {
    const Number from = std::max(it->first, lo);
    const Number to = std::min(it->second, hi);
    if (from <= to) total += to - from + 1;
  }
  return static_cast<uint64_t>(total);
}

}  // namespace virelle::netsafe
