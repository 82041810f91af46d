// Which addresses the Internet can reach this machine at: the tests behind
// "this server" of -locate, which needs the address a site's visitors would
// see the inbound come from.
#pragma once

#include <optional>
#include <vector>

#include "platform/base/ip.h"
#include "platform/os/interfaces.h"

namespace virelle::netsafe {

// True iff `addr` is a globally reachable unicast address: not unspecified,
// loopback, private, link-local, shared (CGNAT), documentation, benchmarking
// (198.18.0.0/15), reserved, multicast or broadcast; for IPv6 inside
// 2000::/3 and outside the IETF protocol, documentation, 6to4 and Teredo
// blocks. An IPv4-mapped address is judged as its IPv4 address.
bool IsGloballyReachable(const platform::IPAddr& addr);

// Returns the first globally reachable address of an interface that is not
// a loopback one, IPv4 before IPv6; nullopt when there is none (behind NAT,
// say), since a private address tells nothing about where the server sits.
std::optional<platform::IPAddr> PublicAddress(const std::vector<platform::InterfaceAddress>& interfaces);

}  // namespace virelle::netsafe
