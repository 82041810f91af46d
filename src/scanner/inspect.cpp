#include "scanner/inspect.h"

#include <algorithm>
#include <cmath>

#include "platform/base/text.h"

namespace virelle::scanner {

namespace {

double tenthsOfMillisecond(double millis) { return std::round(millis * 10) / 10; }

double millis(platform::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The host of an absolute URL or of a "//host/..." reference, lower case and
// without port, user information or trailing dot; empty for a relative one.
std::string locationHost(std::string_view location) {
  location = platform::TrimSpace(location);
  size_t scheme = location.find("://");
  std::string_view rest;
  if (location.starts_with("//")) {
    rest = location.substr(2);
  } else if (scheme != std::string_view::npos &&
             location.find_first_of("/?#") > scheme) {  // the "://" belongs to the scheme, not the path
    rest = location.substr(scheme + 3);
  } else {
    return "";
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string lower = platform::ToLowerASCII(host);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower;
}

}  // namespace

HandshakeTimes SummarizeHandshakes(std::vector<platform::Duration> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  size_t n = samples.size();
  double median = n % 2 == 1 ? millis(samples[n / 2]) : (millis(samples[n / 2 - 1]) + millis(samples[n / 2])) / 2;
  return {tenthsOfMillisecond(millis(samples.front())), tenthsOfMillisecond(median),
          tenthsOfMillisecond(millis(samples.back()))};
}

int64_t DaysLeft(int64_t notAfterUnix, int64_t nowUnix) {
  constexpr int64_t kDay = 86400;
  int64_t seconds = notAfterUnix - nowUnix;
  return seconds >= 0 ? seconds / kDay : -((-seconds + kDay - 1) / kDay);
}

bool LeavesSite(std::string_view location, std::string_view checkName) {
  std::string host = locationHost(location);
  if (host.empty()) return false;
  std::string name = platform::ToLowerASCII(checkName);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return host != name && host != "www." + name && "www." + host != name;
}

std::vector<std::string> InspectionNotes(const Inspection& facts, std::string_view checkName) {
  const int64_t status = facts.Http.Status;
  const HandshakeTimes& t = facts.HandshakeMs;
  const double spread = t.Max - t.Min;
  const bool earned[kInspectionNotes.size()] = {
      facts.LargestRecord > kRecordLimit,
      status >= 300 && status < 400 && LeavesSite(facts.Http.Location, checkName),
      status >= 400 || status == 0,
      facts.HelloRetry,
      !facts.BrowserGroup.empty() && facts.BrowserGroup != "X25519MLKEM768",
      facts.Http.H3,
      facts.DaysLeft < 14,
      spread > t.Median / 2 && spread > 5,
  };
  std::vector<std::string> notes;
  for (size_t i = 0; i < kInspectionNotes.size(); ++i) {
    if (earned[i]) notes.emplace_back(kInspectionNotes[i]);
  }
  return notes;
}

std::vector<std::string> PlacementNotes(const Location& at, uint32_t selfAsn) {
  const bool earned[kPlacementNotes.size()] = {
      selfAsn != 0 && at.Asn != 0 && at.Asn != selfAsn,
      at.Anycast,
  };
  std::vector<std::string> notes;
  for (size_t i = 0; i < kPlacementNotes.size(); ++i) {
    if (earned[i]) notes.emplace_back(kPlacementNotes[i]);
  }
  return notes;
}

}  // namespace virelle::scanner
