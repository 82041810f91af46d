// The judgement half of -inspect: from the facts an inspection measured (the
// front page over h2, the server's handshake on the wire, a browser-like
// offer, the handshake samples, the certificate's expiry) to the figures and
// the notes a row prints. Pure functions of values, so every rule is tested
// on its own; the measuring happens in the probe's worker.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "scanner/scanner.h"

namespace virelle::scanner {

// How much a note weighs in the choice of a destination.
enum class NoteKind {
  kBreaks,     // the inbound or its visitors will notice
  kStandsOut,  // it works, but an observer may tell the inbound from the site
};

// What the notes are judged from besides the printed facts of the row.
struct NoteInputs {
  // notAfter minus notBefore of the leaf, in seconds; none when unknown.
  std::optional<int64_t> lifetimeSeconds;
  // A further connection to the address the probe reached was refused,
  // reset or timed out, while the probe's own completed.
  bool repeatRefused = false;
};

// One note an inspection may give: its code, its weight, and when a row
// earns it. A new note is one more entry here and in the README's lists.
struct NoteRule {
  std::string_view code;
  NoteKind kind;
  // True iff the row earns the note; `checkName` is the name the site was
  // checked for.
  bool (*earned)(const Inspection& facts, std::string_view checkName, const NoteInputs& inputs);
};

// The notes, in the order a row lists them: the ones that break first.
extern const std::span<const NoteRule> kInspectionNotes;

// The kind of the note `code` of kInspectionNotes or kPlacementNotes;
// kStandsOut for any other code.
NoteKind KindOfNote(std::string_view code);

// How many of `notes` break and how many stand out.
struct NoteWeight {
  int64_t breaks = 0;
  int64_t standsOut = 0;
};
NoteWeight WeighNotes(const std::vector<std::string>& notes);

// The notes of a row that was both inspected and located (-inspect with
// -locate), after those of kInspectionNotes, in this order.
struct PlacementNote {
  std::string_view code;
  NoteKind kind;
};
inline constexpr std::array<PlacementNote, 2> kPlacementNotes{{
    // The site is in another AS than this server (only when both are known).
    {"other-as", NoteKind::kStandsOut},
    // The address reached is in a network flagged anycast: a CDN's front,
    // names included.
    {"anycast", NoteKind::kBreaks},
}};

// The notes of kPlacementNotes that a site placed at `at` earns, seen from a
// server in AS `selfAsn` (0: unknown).
std::vector<std::string> PlacementNotes(const Location& at, uint32_t selfAsn);

// The largest handshake record that inbounds built before late 2026 accept.
inline constexpr int64_t kRecordLimit = 8192;

// A certificate expires soon when fewer days than this are left and less
// than a third of its lifetime.
inline constexpr int64_t kExpiresSoonDays = 14;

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
std::vector<std::string> InspectionNotes(const Inspection& facts, std::string_view checkName,
                                         const NoteInputs& inputs = {});

}  // namespace virelle::scanner
