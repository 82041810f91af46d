#include "scanner/placement.h"

#include "platform/base/text.h"

namespace virelle::scanner {

std::optional<uint32_t> ParseAsTarget(std::string_view target) {
  target = platform::TrimSpace(target);
  if (target.size() < 3 || (target[0] != 'A' && target[0] != 'a') || (target[1] != 'S' && target[1] != 's')) {
    return std::nullopt;
  }
  const std::string_view digits = target.substr(2);
  if (digits.size() > 10 || digits[0] == '0') return std::nullopt;
  uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(number);
}

Location Place(const platform::LocationDb& db, const platform::IPAddr& addr, uint32_t selfAsn) {
  const platform::Placement p = db.Lookup(addr);
  Location out;
  out.Address = platform::FormatIP(addr);
  out.Network = p.Network;
  out.Asn = p.Asn;
  out.AsName = p.AsName;
  out.Country = p.Country;
  out.Anycast = p.Anycast;
  out.SameAs = selfAsn != 0 && p.Asn == selfAsn;
  return out;
}

}  // namespace virelle::scanner
