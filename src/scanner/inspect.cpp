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

namespace {

bool isRedirect(int64_t status) { return status >= 300 && status < 400; }

bool expiresSoon(const Inspection& f, const NoteInputs& in) {
  if (f.DaysLeft < 0 || f.DaysLeft >= kExpiresSoonDays) return false;
  // Without the lifetime, the days alone decide. With it, a short-lived
  // certificate renewed on schedule (two thirds of its life still ahead of
  // the renewal) is not about to lapse. DaysLeft is rounded down, so the
  // comparison errs towards the note by under a day.
  if (!in.lifetimeSeconds || *in.lifetimeSeconds <= 0) return true;
  constexpr int64_t kDay = 86400;
  return f.DaysLeft * kDay * 3 < *in.lifetimeSeconds;
}

bool jitter(const HandshakeTimes& t) {
  const double spread = t.Max - t.Min;
  return spread > t.Median / 2 && spread > 5;
}

constexpr NoteRule kRules[] = {
    {"record-over-8k", NoteKind::kBreaks,
     [](const Inspection& f, std::string_view, const NoteInputs&) { return f.LargestRecord > kRecordLimit; }},
    {"redirect-other-site", NoteKind::kBreaks,
     [](const Inspection& f, std::string_view name, const NoteInputs&) {
       return isRedirect(f.Http.Status) && LeavesSite(f.Http.Location, name);
     }},
    {"http-error", NoteKind::kBreaks,
     [](const Inspection& f, std::string_view, const NoteInputs&) {
       return f.Http.Status >= 400 || f.Http.Status == 0;
     }},
    {"refuses-repeat", NoteKind::kBreaks,
     [](const Inspection&, std::string_view, const NoteInputs& in) { return in.repeatRefused; }},
    {"expired", NoteKind::kBreaks,
     [](const Inspection& f, std::string_view, const NoteInputs&) { return f.DaysLeft < 0; }},
    {"hello-retry", NoteKind::kStandsOut,
     [](const Inspection& f, std::string_view, const NoteInputs&) { return f.HelloRetry == true; }},
    {"no-hybrid", NoteKind::kStandsOut,
     [](const Inspection& f, std::string_view, const NoteInputs&) {
       return !f.BrowserGroup.empty() && f.BrowserGroup != "X25519MLKEM768";
     }},
    {"h3-advertised", NoteKind::kStandsOut,
     [](const Inspection& f, std::string_view, const NoteInputs&) { return f.Http.H3; }},
    // The default of OpenSSL-based servers, by which observers have told an
    // inbound from its destination.
    {"twin-tickets", NoteKind::kStandsOut,
     [](const Inspection& f, std::string_view, const NoteInputs&) {
       return f.Tickets.size() == 2 && f.Tickets[0] == f.Tickets[1];
     }},
    {"expires-soon", NoteKind::kStandsOut,
     [](const Inspection& f, std::string_view, const NoteInputs& in) { return expiresSoon(f, in); }},
    {"jitter", NoteKind::kStandsOut,
     [](const Inspection& f, std::string_view, const NoteInputs&) { return jitter(f.HandshakeMs); }},
};

}  // namespace

const std::span<const NoteRule> kInspectionNotes = kRules;

NoteKind KindOfNote(std::string_view code) {
  for (const NoteRule& rule : kRules) {
    if (rule.code == code) return rule.kind;
  }
  for (const PlacementNote& note : kPlacementNotes) {
    if (note.code == code) return note.kind;
  }
  return NoteKind::kStandsOut;
}

NoteWeight WeighNotes(const std::vector<std::string>& notes) {
  NoteWeight weight;
  for (const std::string& note : notes) {
    if (KindOfNote(note) == NoteKind::kBreaks) ++weight.breaks;
    else ++weight.standsOut;
  }
  return weight;
}

std::vector<std::string> InspectionNotes(const Inspection& facts, std::string_view checkName,
                                         const NoteInputs& inputs) {
  std::vector<std::string> notes;
  for (const NoteRule& rule : kRules) {
    if (rule.earned(facts, checkName, inputs)) notes.emplace_back(rule.code);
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
    if (earned[i]) notes.emplace_back(kPlacementNotes[i].code);
  }
  return notes;
}

}  // namespace virelle::scanner
