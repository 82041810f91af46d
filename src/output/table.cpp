// The aligned table for people. Cell values can carry text from a remote
// certificate and the table usually goes to a terminal, so every value is
// made inert before it reaches the aligner: control characters (which could
// also add columns or lines), bidirectional overrides and invalid bytes (a
// 0xFF byte would open an escaped run) never pass through raw.
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "output/column_aligner.h"
#include "output/output.h"
#include "platform/base/text.h"

namespace virelle::output {
namespace {

constexpr size_t kReasonLimit = 60;  // code points in the REASON cell, "..." included
constexpr std::string_view kEllipsis = "...";
constexpr std::string_view kCheck = "\u2714";
constexpr std::string_view kCross = "\u2717";

struct Column {
  std::string_view header;
  size_t separatorWidth;  // U+2500 characters in the separator line
};

constexpr std::array<Column, 11> kColumns{{
    {"OK", 2},
    {"TARGET", 30},
    {"SNI", 29},
    {"IP", 15},
    {"TLS", 3},
    {"ALPN", 4},
    {"CURVE", 14},
    {"CERT", 5},
    {"DNS", 3},
    {"LAT(ms)", 7},
    {"REASON", 6},
}};

// C0 and C1 controls, DEL, and the bidirectional embeddings, overrides and
// isolates, which could reorder what a terminal shows.
bool needsEscape(char32_t rune) {
  return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F) || (rune >= 0x202A && rune <= 0x202E) ||
         (rune >= 0x2066 && rune <= 0x2069);
}

// Returns `value` with the characters of needsEscape written as the escapes
// of a quoted text (without the quotes; backslash and quote stay as they are)
// and each invalid byte replaced by U+FFFD.
std::string inertText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t pos = 0; pos < value.size();) {
    platform::DecodedRune r = platform::DecodeRune(value, pos);
    if (!r.valid) {
      platform::AppendUTF8(out, platform::kReplacementChar);
    } else if (needsEscape(r.rune)) {
      platform::AppendQuotedRune(out, value, pos, r);
    } else {
      out.append(value.substr(pos, r.size));
    }
    pos += r.size;
  }
  return out;
}

// Returns `reason` unchanged up to kReasonLimit code points, else its first
// kReasonLimit - 3 code points (invalid bytes as U+FFFD) and "...".
std::string shortReason(std::string reason) {
  if (platform::CountRunes(reason) <= kReasonLimit) return reason;
  std::string out;
  size_t pos = 0;
  for (size_t kept = 0; kept < kReasonLimit - kEllipsis.size(); ++kept) {
    platform::DecodedRune r = platform::DecodeRune(reason, pos);
    if (r.valid) {
      out.append(reason, pos, r.size);
    } else {
      platform::AppendUTF8(out, platform::kReplacementChar);
    }
    pos += r.size;
  }
  out.append(kEllipsis);
  return out;
}

std::string joinLine(const std::array<std::string, 11>& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += '\t';
    line += cells[i];
  }
  line += '\n';
  return line;
}

std::string headerLine() {
  std::array<std::string, 11> cells;
  for (size_t i = 0; i < kColumns.size(); ++i) cells[i] = kColumns[i].header;
  return joinLine(cells);
}

std::string separatorLine() {
  std::array<std::string, 11> cells;
  for (size_t i = 0; i < kColumns.size(); ++i) {
    for (size_t n = 0; n < kColumns[i].separatorWidth; ++n) cells[i] += "\u2500";
  }
  return joinLine(cells);
}

std::string rowLine(const scanner::Result& r) {
  return joinLine({
      std::string(r.Feasible ? kCheck : kCross),
      inertText(r.Target),
      inertText(r.Host),
      r.IP.empty() ? std::string("-") : inertText(r.IP),
      inertText(r.TLSVersion),
      inertText(r.ALPN),
      inertText(r.CurveID),
      r.CertValid ? "true" : "false",
      std::string(r.DirectIP ? kCheck : std::string_view("CDN")),
      r.LatencyMs > 0 ? std::to_string(r.LatencyMs) : std::string(),
      shortReason(inertText(r.Reason)),
  });
}

// The inspection table below the main one, for the rows -inspect inspected.
// The main table is already wider than most terminals, so the facts go to a
// table of their own keyed by the target, with the figures a choice turns on.
constexpr std::array<Column, 8> kInspectionTableColumns{{
    {"TARGET", 30},
    {"HTTP", 4},     // status, and for a redirect where it leads
    {"REC", 5},      // largest handshake record, bytes
    {"PQ", 14},      // group of the browser-like offer, "?" unknown, "+HRR" after a retry
    {"OCSP", 4},
    {"DAYS", 4},
    {"P50(ms)", 7},  // median handshake time
    {"NOTES", 5},
}};

template <size_t N>
std::string joinCells(const std::array<std::string, N>& cells) {
  std::string line;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) line += '\t';
    line += cells[i];
  }
  line += '\n';
  return line;
}

std::string inspectionRow(const scanner::Result& r) {
  const scanner::Inspection& in = *r.Inspected;
  std::string http = in.Http.Status == 0 ? std::string("-") : std::to_string(in.Http.Status);
  if (!in.Http.Location.empty() && in.Http.Status >= 300 && in.Http.Status < 400) http += " " + in.Http.Location;
  std::string pq = in.BrowserGroup.empty() ? std::string("?") : in.BrowserGroup;
  if (in.HelloRetry) pq += "+HRR";
  char median[32];
  std::snprintf(median, sizeof median, "%.1f", in.HandshakeMs.Median);
  std::string notes;
  for (const std::string& note : in.Notes) notes += (notes.empty() ? "" : ",") + note;
  return joinCells<8>({
      inertText(r.Target),
      shortReason(inertText(http)),
      std::to_string(in.LargestRecord),
      inertText(pq),
      std::string(in.OcspStapled ? kCheck : kCross),
      std::to_string(in.DaysLeft),
      median,
      notes.empty() ? std::string("-") : notes,
  });
}

// The location column (-locate): the AS and the country of the address
// reached, "AS64500/DE", with "anycast" after a network flagged so; "?" for
// an address the database does not know, "-" for a row that reached none.
constexpr Column kLocationColumn{"AS/CC", 5};

std::string locationCell(const scanner::Result& r) {
  if (!r.Located) return "-";
  const scanner::Location& at = *r.Located;
  if (at.Asn == 0 && at.Country.empty()) return at.Anycast ? "? anycast" : "?";
  std::string cell = at.Asn != 0 ? "AS" + std::to_string(at.Asn) : "AS?";
  if (!at.Country.empty()) cell += "/" + inertText(at.Country);
  if (at.Anycast) cell += " anycast";
  return cell;
}

// `line` with one more cell before its line feed.
std::string withCell(std::string line, std::string_view cell) {
  line.insert(line.size() - 1, "\t" + std::string(cell));
  return line;
}

}  // namespace

platform::Error WriteTable(platform::Writer& out, const std::vector<scanner::Result>& results) {
  ColumnAligner aligner(out);
  bool anyLocated = false;
  for (const scanner::Result& r : results) anyLocated = anyLocated || r.Located.has_value();
  // The aligner keeps the first stream error and Flush returns it, so the
  // individual writes need no check.
  if (anyLocated) {
    std::string rule;
    for (size_t n = 0; n < kLocationColumn.separatorWidth; ++n) rule += "\u2500";
    (void)aligner.Write(withCell(headerLine(), kLocationColumn.header));
    (void)aligner.Write(withCell(separatorLine(), rule));
    for (const scanner::Result& r : results) (void)aligner.Write(withCell(rowLine(r), locationCell(r)));
  } else {
    (void)aligner.Write(headerLine());
    (void)aligner.Write(separatorLine());
    for (const scanner::Result& r : results) (void)aligner.Write(rowLine(r));
  }
  if (platform::Error err = aligner.Flush(); !err.ok()) return err;

  bool anyInspected = false;
  for (const scanner::Result& r : results) anyInspected = anyInspected || r.Inspected.has_value();
  if (!anyInspected) return platform::Error();
  if (platform::Error err = platform::WriteAll(out, "\n"); !err.ok()) return err;
  ColumnAligner facts(out);
  std::array<std::string, kInspectionTableColumns.size()> header, separator;
  for (size_t i = 0; i < kInspectionTableColumns.size(); ++i) {
    header[i] = kInspectionTableColumns[i].header;
    for (size_t n = 0; n < kInspectionTableColumns[i].separatorWidth; ++n) separator[i] += "\u2500";
  }
  (void)facts.Write(joinCells(header));
  (void)facts.Write(joinCells(separator));
  for (const scanner::Result& r : results) {
    if (r.Inspected) (void)facts.Write(inspectionRow(r));
  }
  return facts.Flush();
}

}  // namespace virelle::output
