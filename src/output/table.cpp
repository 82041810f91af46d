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

// The LAT(ms) cell: whole milliseconds; a handshake under one is "<1" on a
// terminal and empty elsewhere, like a row without a handshake.
std::string latencyCell(const scanner::Result& r, const TableTarget& target) {
  if (r.LatencyMs > 0) return std::to_string(r.LatencyMs);
  return target.Terminal && r.Latency ? "<1" : "";
}

std::string rowLine(const scanner::Result& r, const TableTarget& target) {
  return joinLine({
      std::string(r.Feasible ? kCheck : kCross),
      platform::TerminalSafe(r.Target),
      platform::TerminalSafe(r.Host),
      r.IP.empty() ? std::string("-") : platform::TerminalSafe(r.IP),
      platform::TerminalSafe(r.TLSVersion),
      platform::TerminalSafe(r.ALPN),
      platform::TerminalSafe(r.CurveID),
      r.CertValid ? "true" : "false",
      std::string(r.DirectIP ? kCheck : std::string_view("CDN")),
      latencyCell(r, target),
      shortReason(platform::TerminalSafe(r.Reason)),
  });
}

// The inspection table below the main one, for the rows -inspect inspected.
// The main table is already wider than most terminals, so the facts go to a
// table of their own keyed by the target, with the figures a choice turns on.
constexpr std::array<Column, 9> kInspectionTableColumns{{
    {"OK", 2},       // the row's verdict, as in the table above
    {"TARGET", 30},
    {"HTTP", 4},     // status, and for a redirect where it leads; without one, why not
    {"REC", 5},      // largest handshake record, bytes
    {"PQ", 14},      // group of the browser-like offer, "?" unknown, "+HRR" after a retry
    {"OCSP", 4},     // stapled, "?" unknown
    {"DAYS", 4},
    {"P50(ms)", 7},  // median handshake time
    {"NOTES", 5},    // the breaks first
}};

// The cell of a fact that may be unknown.
constexpr std::string_view kUnknown = "?";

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

std::string httpCell(const scanner::HttpFacts& http) {
  if (http.Status == 0) return http.Error.empty() ? std::string("-") : http.Error;
  std::string cell = std::to_string(http.Status);
  if (!http.Location.empty() && http.Status >= 300 && http.Status < 400) cell += " " + http.Location;
  return cell;
}

std::string inspectionRow(const scanner::Result& r) {
  const scanner::Inspection& in = *r.Inspected;
  std::string pq = in.BrowserGroup.empty() ? std::string(kUnknown) : in.BrowserGroup;
  if (in.HelloRetry == true) pq += "+HRR";
  std::string_view ocsp = !in.OcspStapled ? kUnknown : *in.OcspStapled ? kCheck : kCross;
  char median[32];
  std::snprintf(median, sizeof median, "%.1f", in.HandshakeMs.Median);
  std::string notes;
  for (const std::string& note : in.Notes) notes += (notes.empty() ? "" : ",") + note;
  return joinCells<kInspectionTableColumns.size()>({
      std::string(r.Feasible ? kCheck : kCross),
      platform::TerminalSafe(r.Target),
      shortReason(platform::TerminalSafe(httpCell(in.Http))),
      std::to_string(in.LargestRecord),
      platform::TerminalSafe(pq),
      std::string(ocsp),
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
  if (!at.Country.empty()) cell += "/" + platform::TerminalSafe(at.Country);
  if (at.Anycast) cell += " anycast";
  return cell;
}

// `line` with one more cell before its line feed.
std::string withCell(std::string line, std::string_view cell) {
  line.insert(line.size() - 1, "\t" + std::string(cell));
  return line;
}

}  // namespace

platform::Error WriteTable(platform::Writer& out, const std::vector<scanner::Result>& results,
                           const TableTarget& target) {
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
    for (const scanner::Result& r : results) (void)aligner.Write(withCell(rowLine(r, target), locationCell(r)));
  } else {
    (void)aligner.Write(headerLine());
    (void)aligner.Write(separatorLine());
    for (const scanner::Result& r : results) (void)aligner.Write(rowLine(r, target));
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
