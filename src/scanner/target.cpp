#include "scanner/target.h"

#include <algorithm>
#include <utility>

#include "netsafe/host.h"
#include "platform/base/format.h"
#include "platform/base/text.h"

namespace virelle::scanner {

namespace {

// A decimal integer with an optional sign; values beyond the port range are
// refused without being read in full, so long digit runs cannot overflow.
std::optional<int64_t> parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace

const platform::Error& ErrURLTarget() {
  static const platform::Error kError = platform::Error::New("a URL, not a target");
  return kError;
}

platform::Error CheckNotURL(std::string_view target) {
  std::string_view text = platform::TrimSpace(target);
  const size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return platform::Error();
  // A scheme (RFC 3986): a letter, then letters, digits, "+", "-" or ".".
  const std::string_view scheme = text.substr(0, schemeEnd);
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isLetter(scheme[0])) return platform::Error();
  for (char c : scheme) {
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return platform::Error();
  }
  std::string_view authority = text.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return platform::Error();
  // The host is the user's text; what is not printable in it is written as
  // the table writes it, so the message stays one line of valid UTF-8.
  return platform::Error::Wrapping(
      platform::Format("invalid target %s: give the host name (%s), not a URL", platform::Quote(text),
                       platform::TerminalSafe(authority)),
      {ErrURLTarget()});
}

platform::ErrorOr<TargetEndpoint> splitTarget(std::string_view target) {
  std::string_view text = platform::TrimSpace(target);
  if (text.empty()) return platform::Error::New("target is required");
  if (platform::Error url = CheckNotURL(text)) return url;

  // Text that is not in host-and-port form (a bare IPv6 literal, "[v6]"
  // without a port) is all host.
  std::string_view hostText = text;
  std::string_view portText = "443";
  platform::ErrorOr<platform::HostPort> split = platform::SplitHostPort(text);
  if (split.ok()) {
    hostText = split->host;
    portText = split->port;
  }

  platform::ErrorOr<std::string> host = netsafe::NormalizeHost(hostText);
  if (!host.ok()) return platform::Errorf("invalid target host: %w", host.error());
  std::optional<int64_t> port = parsePort(portText);
  if (!port || *port < 1 || *port > 65535) return platform::Error::New("invalid target port");
  return TargetEndpoint{std::move(host).value(), *port};
}

platform::Error ValidateCIDRPrefix(std::string_view range) {
  if (platform::Error url = CheckNotURL(range)) return url;
  platform::ErrorOr<platform::IPPrefix> prefix = platform::ParseCIDR(platform::TrimSpace(range));
  if (!prefix.ok()) return prefix.error();
  if (prefix->bits < kMinCIDRPrefix) {
    return platform::Errorf("CIDR /%d is too broad: minimum allowed prefix is /%d (e.g. x.x.x.x/19 covers 8192 IPs)",
                            prefix->bits, kMinCIDRPrefix);
  }
  return platform::Error();
}

CIDRWalker::CIDRWalker(const platform::IPPrefix& prefix, int64_t limit)
    : prefix_(prefix), next_(prefix.network), last_(prefix.network), limit_(limit) {
  for (int i = 0; i < last_.len; ++i) {
    int keep = std::clamp(prefix.bits - 8 * i, 0, 8);
    last_.bytes[i] |= static_cast<uint8_t>(0xFF >> keep);
  }
}

platform::ErrorOr<CIDRWalker> CIDRWalker::Make(std::string_view range, int64_t limit) {
  platform::ErrorOr<platform::IPPrefix> prefix = platform::ParseCIDR(platform::TrimSpace(range));
  if (!prefix.ok()) return prefix.error();
  return CIDRWalker(*prefix, limit);
}

std::optional<std::string> CIDRWalker::Next() {
  if (done_) return std::nullopt;
  std::string text = platform::FormatIP(next_);
  ++produced_;
  // Ending at the last address rather than on leaving the range keeps a /0
  // walk from wrapping around to its start.
  if (next_ == last_ || (limit_ > 0 && produced_ >= limit_)) {
    done_ = true;
  } else {
    incIP({next_.bytes.data(), next_.len});
  }
  return text;
}

uint64_t CIDRWalker::Count() const {
  int hostBits = HostBits();
  uint64_t size = hostBits >= 64 ? UINT64_MAX : uint64_t{1} << hostBits;
  if (limit_ > 0) size = std::min(size, static_cast<uint64_t>(limit_));
  return size;
}

void incIP(std::span<uint8_t> addr) {
  for (size_t i = addr.size(); i-- > 0;) {
    if (++addr[i] != 0) return;
  }
}

}  // namespace virelle::scanner
