// Targets: a host with an optional port, or an address range in CIDR
// notation. Host targets become the host to dial and the TCP port; ranges are
// screened for their breadth and walked address by address, lazily, so even
// an unlimited walk of a huge IPv6 range costs no memory up front.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/ip.h"

namespace virelle::scanner {

// The shortest prefix length a range may have, for IPv4 and IPv6 alike.
inline constexpr int kMinCIDRPrefix = 19;

// A host target taken apart: the normalised host and the TCP port.
struct TargetEndpoint {
  std::string Host;
  int64_t Port = 0;
};

// Splits a host target into its normalised host and port (443 when none is
// given): "name", "name:port", "1.2.3.4:port", "[v6]:port", or a bare or
// bracketed IPv6 literal. Fails with "target is required", CheckNotURL's
// error, "invalid target host: %w" (wrapping the host error) or "invalid
// target port".
platform::ErrorOr<TargetEndpoint> splitTarget(std::string_view target);

// The error a target written as a URL carries, so front ends can tell it
// from a malformed range ("invalid target").
const platform::Error& ErrURLTarget();

// Returns an error when `target` (surrounding white space ignored) is a URL
// ("https://name:port/path"): `invalid target "...": give the host name
// (name:port), not a URL`, wrapping ErrURLTarget(). None for any other text.
platform::Error CheckNotURL(std::string_view target);

// Returns an error unless `range` (surrounding white space ignored) parses as
// a CIDR range with a prefix length of at least kMinCIDRPrefix: CheckNotURL's
// error, the parse error "invalid CIDR address: ..." or the "CIDR /%d is too
// broad: ..." text.
platform::Error ValidateCIDRPrefix(std::string_view range);

// Walks the addresses of a range in ascending order, from the network address
// to the last address, producing each address's canonical text on demand.
// Memory stays constant whatever the range's size.
class CIDRWalker {
 public:
  // Parses `range` (surrounding white space ignored); `limit` > 0 caps the
  // number of addresses produced, 0 or less means the whole range. Fails with
  // the parse error "invalid CIDR address: " and the trimmed text.
  static platform::ErrorOr<CIDRWalker> Make(std::string_view range, int64_t limit);

  // Returns the next address text (dotted decimal for IPv4 and IPv4-mapped
  // addresses, RFC 5952 otherwise), or nullopt once the walk is over.
  std::optional<std::string> Next();

  // Returns how many addresses the whole walk produces: the range's size or
  // the limit, whichever is smaller, saturating at UINT64_MAX.
  uint64_t Count() const;

  // Returns the number of host bits of the range: it holds 2^HostBits()
  // addresses, whatever the limit.
  int HostBits() const { return prefix_.width - prefix_.bits; }

 private:
  CIDRWalker(const platform::IPPrefix& prefix, int64_t limit);

  platform::IPPrefix prefix_;
  platform::IPAddr next_;  // the address Next returns
  platform::IPAddr last_;  // the range's last address
  int64_t limit_;
  int64_t produced_ = 0;
  bool done_ = false;
};

// Adds one to the big-endian address in `addr`, in place; the highest
// address wraps to all zeros.
void incIP(std::span<uint8_t> addr);

}  // namespace virelle::scanner
