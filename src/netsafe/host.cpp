// The host-name pattern is checked by hand instead of with a regular
// expression engine: one linear pass, no allocation, no recursion, and
// nothing to build (or fail to build) at start-up.
#include "netsafe/host.h"

#include "platform/base/ip.h"
#include "platform/base/text.h"

namespace virelle::netsafe {

namespace {

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool MatchesHostnamePattern(std::string_view text) {
  size_t labelStart = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') {
      if (!isLabelChar(text[i])) return false;
      continue;
    }
    // A label ends here: it needs at least one byte and no hyphen at either end.
    if (i == labelStart || text[labelStart] == '-' || text[i - 1] == '-') return false;
    labelStart = i + 1;
  }
  return true;
}

platform::ErrorOr<std::string> NormalizeHost(std::string_view text) {
  std::string_view host = platform::TrimSpace(text);
  if (host.empty()) return platform::Error::New("address is required");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  if (std::optional<platform::IPAddr> addr = platform::ParseIP(host)) return platform::FormatIP(*addr);
  // The length test comes first so the pattern never sees more than 253 bytes.
  if (host.size() <= kMaxHostnameLength && MatchesHostnamePattern(host)) return std::string(host);
  return platform::Errorf("invalid host %q", host);
}

}  // namespace virelle::netsafe
