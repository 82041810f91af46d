#include "netsafe/blocked.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace virelle::netsafe {

namespace {

// A prefix written in this file that fails to parse is a programming error:
// start-up stops rather than running with a hole in the blocked ranges.
platform::IPPrefix mustParseCIDR(std::string_view text) {
  platform::ErrorOr<platform::IPPrefix> prefix = platform::ParseCIDR(text);
  if (!prefix.ok()) {
    std::fprintf(stderr, "netsafe: %s\n", prefix.error().message().c_str());
    std::abort();
  }
  return *prefix;
}

// Function-local statics, so that a caller in another file's static
// initialiser still finds the tables built; the references below force the
// build before main in any case.
const std::array<platform::IPPrefix, 5>& buildBlockedPrefixes() {
  static const std::array<platform::IPPrefix, 5> prefixes = {
      mustParseCIDR("100.64.0.0/10"),   // shared address space, RFC 6598
      mustParseCIDR("2002::/16"),       // 6to4, RFC 3056
      mustParseCIDR("2001::/32"),       // Teredo, RFC 4380
      mustParseCIDR("64:ff9b:1::/48"),  // local-use IPv4/IPv6 translation, RFC 8215
      mustParseCIDR("fec0::/10"),       // deprecated site-local, RFC 3879
  };
  return prefixes;
}

const platform::IPPrefix& buildNat64Prefix() {
  static const platform::IPPrefix prefix = mustParseCIDR("64:ff9b::/96");
  return prefix;
}

bool isBlockedIPv4(const uint8_t* b) {
  if (b[0] == 127) return true;                                        // loopback
  if (b[0] == 10) return true;                                         // private
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;                 // private 172.16/12
  if (b[0] == 192 && b[1] == 168) return true;                         // private
  if (b[0] == 169 && b[1] == 254) return true;                         // link-local unicast
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return true;              // link-local multicast
  return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;             // unspecified
}

bool isBlockedIPv6Class(const uint8_t* b) {
  bool zeroHead = true;  // the first fifteen bytes are zero
  for (int i = 0; i < 15; ++i) zeroHead = zeroHead && b[i] == 0;
  if (zeroHead && (b[15] == 0 || b[15] == 1)) return true;  // unspecified, loopback
  if ((b[0] & 0xFE) == 0xFC) return true;                   // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;   // link-local fe80::/10
  // Link-local scope multicast whatever the flag bits: ff02::, ff12:: ... fff2::.
  return b[0] == 0xFF && (b[1] & 0x0F) == 0x02;
}

}  // namespace

const std::array<platform::IPPrefix, 5>& blockedPrefixes = buildBlockedPrefixes();
const platform::IPPrefix& nat64Prefix = buildNat64Prefix();

bool IsBlockedIP(std::span<const uint8_t> addr) {
  std::optional<platform::IPAddr> ip = platform::IPFromBytes(addr);
  if (!ip) return false;
  if (platform::IsIPv4Mapped(*ip)) {
    std::optional<platform::IPAddr> v4 = platform::IPFromBytes(ip->data().subspan(12));
    ip = v4;
  }
  if (ip->len == 4 ? isBlockedIPv4(ip->bytes.data()) : isBlockedIPv6Class(ip->bytes.data())) return true;

  for (const platform::IPPrefix& prefix : buildBlockedPrefixes()) {
    if (prefix.Contains(*ip)) return true;
  }
  // The recursion concerns a 4-byte address, so it never comes back here.
  if (buildNat64Prefix().Contains(*ip)) return IsBlockedIP(ip->data().subspan(12));
  return false;
}

}  // namespace virelle::netsafe
