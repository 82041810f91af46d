// The PROXY protocol header (versions 1 and 2, as published by its authors)
// that a probe can send before its TLS handshake, announcing the connection's
// own addresses to a server that expects it. Only TCP over IPv4 and IPv6 with
// the PROXY command is produced; version 2 carries no TLV extensions.
#pragma once

#include "platform/base/error.h"
#include "platform/os/socket.h"

namespace virelle::scanner {

// Writes the header of `version` (1 for the text line; 2 and above for the
// binary block) for the connection's local (source) and remote (destination)
// address, in a single write. Fails with "connection has no TCP addresses",
// writing nothing, when either address is absent; otherwise returns the
// write's error, if any.
platform::Error writeProxyProtocolHeader(platform::NetConn& conn, int version);

// Writes "PROXY TCP4|TCP6 <src> <dst> <srcport> <dstport>\r\n" in one write.
// TCP4 is chosen when both addresses are IPv4 (4 bytes or IPv4-mapped).
platform::Error writeProxyV1(platform::Writer& conn, const platform::TcpAddr& src,
                             const platform::TcpAddr& dst);

// Writes the 28-byte (IPv4) or 52-byte (IPv6) version 2 header in one write;
// with mixed families the IPv4 side is widened to its IPv4-mapped form.
platform::Error writeProxyV2(platform::Writer& conn, const platform::TcpAddr& src,
                             const platform::TcpAddr& dst);

}  // namespace virelle::scanner
