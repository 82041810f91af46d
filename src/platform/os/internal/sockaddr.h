// Socket addresses to and from TCP end points, for the socket files of
// every system: the BSD socket structures are the same in Winsock.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/base/ip.h"

namespace virelle::platform::internal {

// The end point in `ss`; nullopt for a family other than IPv4 and IPv6.
inline std::optional<TcpAddr> FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    auto ip = IPFromBytes({reinterpret_cast<const uint8_t*>(&sin.sin_addr), 4});
    if (!ip) return std::nullopt;
    return TcpAddr{*ip, ntohs(sin.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    auto ip = IPFromBytes({reinterpret_cast<const uint8_t*>(&sin6.sin6_addr), 16});
    if (!ip) return std::nullopt;
    return TcpAddr{*ip, ntohs(sin6.sin6_port)};
  }
  return std::nullopt;
}

// Fills `ss` with `ip` and `port` and returns the length of the address in
// it. An IPv4-mapped address is dialled over IPv4, as the plain IPv4
// address it stands for.
inline socklen_t ToSockaddr(const IPAddr& ip, int port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ip.len == 4 || IsIPv4Mapped(ip)) {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin.sin_addr, ip.bytes.data() + (ip.len - 4), 4);
    return sizeof sin;
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sin6.sin6_addr, ip.bytes.data(), 16);
  return sizeof sin6;
}

}  // namespace virelle::platform::internal
