// Address literals are parsed by hand rather than with inet_pton: the C
// library accepts forms we must refuse (it varies on leading zeros) and knows
// nothing of zones, so the accepted language is pinned down here exactly.
#include "platform/base/ip.h"

#include <algorithm>
#include <vector>

namespace virelle::platform {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses exactly four dotted decimal fields 0-255 into out[0..3]. A field of
// more than one digit may not start with 0, so "01" is never read as octal or
// silently as 1.
bool parseIPv4(std::string_view text, uint8_t* out) {
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    while (pos < text.size() && isDigit(text[pos]) && pos - start < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || value > 255) return false;
    if (digits > 1 && text[start] == '0') return false;
    if (pos < text.size() && isDigit(text[pos])) return false;  // a fourth digit
    out[field] = static_cast<uint8_t>(value);
  }
  return pos == text.size();
}

// Parses colon-separated groups of 1-4 hex digits. When `allowIPv4Tail`, the
// last piece may be a dotted IPv4 literal standing for two groups. Appends the
// group values to `groups`; an empty `text` yields no groups.
bool parseGroups(std::string_view text, bool allowIPv4Tail, std::vector<uint16_t>& groups) {
  if (text.empty()) return true;
  size_t pos = 0;
  while (true) {
    size_t colon = text.find(':', pos);
    std::string_view piece = text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    bool last = colon == std::string_view::npos;
    if (last && allowIPv4Tail && piece.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (!parseIPv4(piece, v4)) return false;
      groups.push_back(static_cast<uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<uint16_t>(v4[2] << 8 | v4[3]));
      return true;
    }
    if (piece.empty() || piece.size() > 4) return false;
    uint16_t value = 0;
    for (char c : piece) {
      int h = hexValue(c);
      if (h < 0) return false;
      value = static_cast<uint16_t>(value << 4 | h);
    }
    groups.push_back(value);
    if (last) return true;
    pos = colon + 1;
  }
}

// RFC 4291 text: eight groups, or fewer around one "::" that stands for at
// least one zero group; an optional dotted IPv4 tail in place of the last two.
bool parseIPv6(std::string_view text, uint8_t* out) {
  if (text.empty()) return false;
  size_t gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;

  std::vector<uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    if (!parseGroups(text, true, head) || head.size() != 8) return false;
  } else {
    if (!parseGroups(text.substr(0, gap), false, head)) return false;
    if (!parseGroups(text.substr(gap + 2), true, tail)) return false;
    if (head.size() + tail.size() > 7) return false;
  }
  std::array<uint16_t, 8> all{};
  std::copy(head.begin(), head.end(), all.begin());
  std::copy(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(tail.size()));
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(all[i] & 0xFF);
  }
  return true;
}

std::string formatIPv4(const uint8_t* b) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) s.push_back('.');
    s += std::to_string(b[i]);
  }
  return s;
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::".
std::string formatIPv6(const uint8_t* b) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLen) s.push_back(':');
    uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int nibble = (g >> shift) & 0xF;
      if (nibble == 0 && !started && shift > 0) continue;
      started = true;
      s.push_back(kHex[nibble]);
    }
  }
  return s;
}

}  // namespace

std::optional<IPAddr> ParseIP(std::string_view text) {
  IPAddr addr;
  if (parseIPv4(text, addr.bytes.data())) {
    addr.len = 4;
    return addr;
  }
  if (parseIPv6(text, addr.bytes.data())) {
    addr.len = 16;
    return addr;
  }
  return std::nullopt;
}

bool LooksLikeIPv4Number(std::string_view name) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    bool hex = part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
    if (hex) part.remove_prefix(2);
    if (part.empty() && !hex) return false;
    for (char c : part) {
      const bool digit = c >= '0' && c <= '9';
      const bool hexLetter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!digit && !(hex && hexLetter)) return false;
    }
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsIPv4Mapped(const IPAddr& addr) {
  if (addr.len != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (addr.bytes[i] != 0) return false;
  }
  return addr.bytes[10] == 0xFF && addr.bytes[11] == 0xFF;
}

std::string FormatIP(const IPAddr& addr) {
  if (addr.len == 4) return formatIPv4(addr.bytes.data());
  if (addr.len != 16) return "";
  if (IsIPv4Mapped(addr)) return formatIPv4(addr.bytes.data() + 12);
  return formatIPv6(addr.bytes.data());
}

std::optional<IPAddr> IPFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  IPAddr addr;
  std::copy(bytes.begin(), bytes.end(), addr.bytes.begin());
  addr.len = static_cast<uint8_t>(bytes.size());
  return addr;
}

bool IPPrefix::Contains(const IPAddr& addr) const {
  if (addr.len != network.len || network.len * 8 != width) return false;
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (addr.bytes[i] != network.bytes[i]) return false;
  }
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (addr.bytes[full] & mask) == (network.bytes[full] & mask);
}

ErrorOr<IPPrefix> ParseCIDR(std::string_view text) {
  auto fail = [&] { return Error::New("invalid CIDR address: " + std::string(text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  std::optional<IPAddr> addr = ParseIP(text.substr(0, slash));
  if (!addr) return fail();
  std::string_view lengthText = text.substr(slash + 1);
  if (lengthText.empty()) return fail();
  int width = addr->len * 8;
  int bits = 0;
  for (char c : lengthText) {
    if (!isDigit(c)) return fail();
    bits = bits * 10 + (c - '0');
    if (bits > width) return fail();  // also keeps long digit runs from overflowing
  }

  IPPrefix prefix;
  prefix.network = *addr;
  prefix.bits = bits;
  prefix.width = width;
  for (int i = 0; i < addr->len; ++i) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    uint8_t mask = keep == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
    prefix.network.bytes[i] &= mask;
  }
  return prefix;
}

std::string TcpAddr::String() const {
  return JoinHostPort(FormatIP(ip), std::to_string(port));
}

ErrorOr<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Errorf("address %s: %s", address, why); };
  size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return fail("missing port in address");

  std::string_view host;
  size_t openFrom = 0;   // where a stray '[' is looked for
  size_t closeFrom = 0;  // where a stray ']' is looked for
  if (address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 != lastColon) {
      // "[::1]" ends at its bracket; "[::1]:a:b" has a colon after it.
      if (end + 1 < address.size() && address[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = address.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', openFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', closeFrom) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(address.substr(lastColon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace virelle::platform
