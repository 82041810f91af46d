// The judgement half of -inspect: from the facts an inspection measured (the
// front page over h2, the server's handshake on the wire, a browser-like
// offer, three handshake times, the certificate's expiry) to the figures and
// the notes a row prints. Pure functions of values, so every rule is tested
// on its own; the measuring happens in the probe's worker.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "scanner/scanner.h"

namespace virelle::scanner {

// The notes an inspection may give, in the order a row lists them. Each names
// one reason why a site that can serve may still be a poor pick.
inline constexpr std::array<std::string_view, 8> kInspectionNotes{
    "record-over-8k",       // the server sends a handshake record longer than 8,192 bytes
    "redirect-other-site",  // the front page redirects to another host
    "http-error",           // the front page answers with status >= 400, or not at all
    "hello-retry",          // a browser's offer meets a HelloRetryRequest
    "no-hybrid",            // a browser's offer does not end in X25519MLKEM768 (only when known)
    "h3-advertised",        // alt-svc sends visitors to HTTP/3, which the inbound never carries
    "expires-soon",         // the certificate expires in fewer than 14 days
    "jitter",               // handshake times spread by more than half the median and 5 ms
};

// The notes of a row that was both inspected and located (-inspect with
// -locate), after those of kInspectionNotes, in this order.
inline constexpr std::array<std::string_view, 2> kPlacementNotes{
    "other-as",  // the site is in another AS than this server (only when both are known)
    "anycast",   // the address reached is in a network flagged anycast: a CDN's front, names included
};

// The notes of kPlacementNotes that a site placed at `at` earns, seen from a
// server in AS `selfAsn` (0: unknown).
std::vector<std::string> PlacementNotes(const Location& at, uint32_t selfAsn);

// The largest handshake record that inbounds built before late 2026 accept.
inline constexpr int64_t kRecordLimit = 8192;

// Min, median and max of `samples` in milliseconds, each rounded to 0.1 ms;
// all zero when there are none. With an even count the median is the mean of
// the two middle samples.
HandshakeTimes SummarizeHandshakes(std::vector<platform::Duration> samples);

// Whole days from `nowUnix` to `notAfterUnix` (both seconds since the epoch),
// rounded down, so a certificate that expired an hour ago has -1.
int64_t DaysLeft(int64_t notAfterUnix, int64_t nowUnix);

// True iff a redirect to `location` leaves the site named `checkName`: the
// location is absolute (with a scheme, or "//host") and its host is neither
// the name nor its "www." twin (either way round), compared without regard to
// case and a trailing dot. A relative location stays on the site.
bool LeavesSite(std::string_view location, std::string_view checkName);

// The notes `facts` earn for the site named `checkName`, in kInspectionNotes
// order.
std::vector<std::string> InspectionNotes(const Inspection& facts, std::string_view checkName);

}  // namespace virelle::scanner
