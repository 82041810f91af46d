// IP address and CIDR text: strict literal parsing, canonical text (RFC 5952
// for IPv6, dotted decimal for IPv4 and IPv4-mapped addresses), ranges, and
// the host-and-port text of TCP end points.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace virelle::platform {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4 or 16

  std::span<const uint8_t> data() const { return {bytes.data(), len}; }
  bool operator==(const IPAddr&) const = default;
};

// Parses an address literal: dotted-decimal IPv4 (four fields 0-255, no
// leading zeros) or RFC 4291 IPv6 text (optionally with a dotted tail), with
// no zone, brackets, blanks or port. IPv4 gives 4 bytes, IPv6 16.
std::optional<IPAddr> ParseIP(std::string_view text);

// True iff `name` reads as an IPv4 address in one of the loose forms that
// inet_aton, URL parsers and some resolvers accept beside the strict literal:
// one to four dot-separated numbers, each decimal digits (octal with a
// leading 0) or "0x" and hexadecimal digits, whatever their values
// ("0177.0.0.1", "0x7f.1", "127.1", "2130706433"). ParseIP never accepts
// these, so to this program they are host names; this tells where a name
// would be read as an address by someone else.
bool LooksLikeIPv4Number(std::string_view name);

// True iff `addr` is 16 bytes of the IPv4-mapped form ::ffff:a.b.c.d.
bool IsIPv4Mapped(const IPAddr& addr);

// Canonical text: dotted decimal for 4-byte and IPv4-mapped addresses, the
// RFC 5952 form otherwise.
std::string FormatIP(const IPAddr& addr);

// Makes an address from 4 or 16 raw bytes; any other length gives nullopt.
std::optional<IPAddr> IPFromBytes(std::span<const uint8_t> bytes);

// A CIDR range: the network address (host bits cleared) and the prefix length
// over `width` bits (32 for IPv4 text, 128 for IPv6 text).
struct IPPrefix {
  IPAddr network;
  int bits = 0;
  int width = 0;

  // True iff `addr` (of the same byte length) lies inside the range.
  bool Contains(const IPAddr& addr) const;
};

// Parses "address/length" as written (no trimming). Fails with
// "invalid CIDR address: " followed by the text.
ErrorOr<IPPrefix> ParseCIDR(std::string_view text);

// A TCP end point: an IPv4 or IPv6 address and a port.
struct TcpAddr {
  IPAddr ip;
  int port = 0;

  // "1.2.3.4:443", or "[2001:db8::1]:443" for an IPv6 address.
  std::string String() const;
  bool operator==(const TcpAddr&) const = default;
};

// A host and a port as split from "host:port" text.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port": the port is the text
// after the last colon; a host starting with "[" must close with "]" right
// before that colon and is returned without brackets; a host without
// brackets may not contain a colon, and no other bracket may occur. Fails
// with "address <text>: missing port in address" (or too many colons,
// missing ']', unexpected '[' or ']').
ErrorOr<HostPort> SplitHostPort(std::string_view address);

// Joins a host and a port, putting a host that contains a colon in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace virelle::platform
