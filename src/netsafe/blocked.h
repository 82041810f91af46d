// Blocked address ranges: the addresses a probe must not reach unless private
// targets are allowed (loopback, private, link-local, unspecified, shared
// address space, IPv6 transition and site-local ranges, and NAT64 addresses
// that embed a blocked IPv4 address).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/base/ip.h"

namespace virelle::netsafe {

// Returns true iff the address held in `addr` (4 bytes IPv4, 16 bytes IPv6;
// an IPv4-mapped IPv6 address counts as its IPv4 address) is blocked. Any
// other length is no address and is not blocked. Safe from any thread.
bool IsBlockedIP(std::span<const uint8_t> addr);

// The ranges blocked beyond the class tests, in the order they are checked:
// 100.64.0.0/10 (RFC 6598), 2002::/16 (6to4), 2001::/32 (Teredo),
// 64:ff9b:1::/48 (RFC 8215) and fec0::/10 (site-local). Built before main.
extern const std::array<platform::IPPrefix, 5>& blockedPrefixes;

// The well-known NAT64 prefix 64:ff9b::/96 (RFC 6052); an address inside it is
// judged by the IPv4 address in its last four bytes. Built before main.
extern const platform::IPPrefix& nat64Prefix;

}  // namespace virelle::netsafe
