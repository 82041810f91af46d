#include "netsafe/public_address.h"

#include <array>
#include <cstdlib>

namespace virelle::netsafe {

namespace {

platform::IPPrefix mustParse(const char* text) {
  platform::ErrorOr<platform::IPPrefix> prefix = platform::ParseCIDR(text);
  if (!prefix.ok()) std::abort();  // the texts below are fixed
  return *prefix;
}

// The IPv4 blocks the Internet does not route to a host (RFC 6890 and the
// IANA special-purpose registry).
const std::array<platform::IPPrefix, 15>& nonGlobal4() {
  static const std::array<platform::IPPrefix, 15> kBlocks{
      mustParse("0.0.0.0/8"),       mustParse("10.0.0.0/8"),      mustParse("100.64.0.0/10"),
      mustParse("127.0.0.0/8"),     mustParse("169.254.0.0/16"),  mustParse("172.16.0.0/12"),
      mustParse("192.0.0.0/24"),    mustParse("192.0.2.0/24"),    mustParse("192.88.99.0/24"),
      mustParse("192.168.0.0/16"),  mustParse("198.18.0.0/15"),   mustParse("198.51.100.0/24"),
      mustParse("203.0.113.0/24"),  mustParse("224.0.0.0/4"),     mustParse("240.0.0.0/4"),
  };
  return kBlocks;
}

// Inside 2000::/3, the IPv6 global unicast space, the blocks that name no
// reachable host: IETF protocol assignments (Teredo, benchmarking and ORCHID
// among them), documentation (both blocks) and 6to4.
const std::array<platform::IPPrefix, 4>& nonGlobal6() {
  static const std::array<platform::IPPrefix, 4> kBlocks{
      mustParse("2001::/23"), mustParse("2001:db8::/32"), mustParse("2002::/16"), mustParse("3fff::/20"),
  };
  return kBlocks;
}

}  // namespace

bool IsGloballyReachable(const platform::IPAddr& addr) {
  platform::IPAddr a = addr;
  if (platform::IsIPv4Mapped(a)) {
    std::optional<platform::IPAddr> v4 = platform::IPFromBytes({a.bytes.data() + 12, 4});
    if (!v4) return false;
    a = *v4;
  }
  if (a.len == 4) {
    for (const platform::IPPrefix& block : nonGlobal4()) {
      if (block.Contains(a)) return false;
    }
    return true;
  }
  if (a.len != 16 || (a.bytes[0] & 0xE0) != 0x20) return false;
  for (const platform::IPPrefix& block : nonGlobal6()) {
    if (block.Contains(a)) return false;
  }
  return true;
}

std::optional<platform::IPAddr> PublicAddress(const std::vector<platform::InterfaceAddress>& interfaces) {
  for (int family : {4, 16}) {
    for (const platform::InterfaceAddress& i : interfaces) {
      if (i.ip.len == family && !i.loopbackInterface && !platform::IsIPv4Mapped(i.ip) && IsGloballyReachable(i.ip)) {
        return i.ip;
      }
    }
  }
  return std::nullopt;
}

}  // namespace virelle::netsafe
