#include "scanner/proxy_header.h"

#include <array>
#include <cstdint>
#include <string>

#include "platform/base/format.h"
#include "platform/base/io.h"
#include "platform/base/ip.h"

namespace virelle::scanner {

using platform::Error;
using platform::IPAddr;
using platform::TcpAddr;

namespace {

constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr uint8_t kV2VersionAndProxyCommand = 0x21;
constexpr uint8_t kV2TcpOverIPv4 = 0x11;
constexpr uint8_t kV2TcpOverIPv6 = 0x21;

// True iff the address is IPv4, stored in 4 bytes or in IPv4-mapped form.
bool countsAsIPv4(const IPAddr& ip) { return ip.len == 4 || platform::IsIPv4Mapped(ip); }

void appendBytes(std::string& out, const uint8_t* bytes, size_t n) {
  out.append(reinterpret_cast<const char*>(bytes), n);
}

// Network byte order: the high byte first.
void appendUint16(std::string& out, int value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

// The last four bytes hold the IPv4 address in both storage forms.
void appendIPv4(std::string& out, const IPAddr& ip) { appendBytes(out, ip.bytes.data() + ip.len - 4, 4); }

void appendIPv6(std::string& out, const IPAddr& ip) {
  if (ip.len == 16) {
    appendBytes(out, ip.bytes.data(), 16);
    return;
  }
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  appendBytes(out, kMappedPrefix, sizeof kMappedPrefix);
  appendBytes(out, ip.bytes.data(), 4);
}

}  // namespace

Error writeProxyProtocolHeader(platform::NetConn& conn, int version) {
  std::optional<TcpAddr> local = conn.LocalAddr();
  std::optional<TcpAddr> remote = conn.RemoteAddr();
  if (!local || !remote) return Error::New("connection has no TCP addresses");
  if (version < 2) return writeProxyV1(conn, *local, *remote);
  return writeProxyV2(conn, *local, *remote);
}

Error writeProxyV1(platform::Writer& conn, const TcpAddr& src, const TcpAddr& dst) {
  const char* family = countsAsIPv4(src.ip) && countsAsIPv4(dst.ip) ? "TCP4" : "TCP6";
  std::string line = platform::Format("PROXY %s %s %s %d %d\r\n", family, platform::FormatIP(src.ip),
                                      platform::FormatIP(dst.ip), src.port, dst.port);
  return platform::WriteAll(conn, line);
}

Error writeProxyV2(platform::Writer& conn, const TcpAddr& src, const TcpAddr& dst) {
  std::string header;
  header.reserve(52);
  appendBytes(header, kV2Signature.data(), kV2Signature.size());
  header.push_back(static_cast<char>(kV2VersionAndProxyCommand));
  if (countsAsIPv4(src.ip) && countsAsIPv4(dst.ip)) {
    header.push_back(static_cast<char>(kV2TcpOverIPv4));
    appendUint16(header, 12);  // length of the address block
    appendIPv4(header, src.ip);
    appendIPv4(header, dst.ip);
  } else {
    header.push_back(static_cast<char>(kV2TcpOverIPv6));
    appendUint16(header, 36);
    appendIPv6(header, src.ip);
    appendIPv6(header, dst.ip);
  }
  appendUint16(header, src.port);
  appendUint16(header, dst.port);
  return platform::WriteAll(conn, header);
}

}  // namespace virelle::scanner
