// The aligned table for people. Cell values can carry text from a remote
// certificate and the table usually goes to a terminal, so every value is
// made inert before it reaches the aligner: control characters (which could
// also add columns or lines), bidirectional overrides and invalid bytes (a
// 0xFF byte would open an escaped run) never pass through raw.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "output/column_aligner.h"
#include "output/output.h"
#include "platform/base/ip.h"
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

// The short code of a group, for a narrow terminal: the hybrid's name is
// as wide as the rest of its row's facts.
std::string shortGroup(const std::string& group) { return group == "X25519MLKEM768" ? "X+MLKEM" : group; }

std::array<std::string, kInspectionTableColumns.size()> inspectionCells(const scanner::Result& r, bool narrow) {
  const scanner::Inspection& in = *r.Inspected;
  std::string pq = in.BrowserGroup.empty() ? std::string(kUnknown) : narrow ? shortGroup(in.BrowserGroup) : in.BrowserGroup;
  if (in.HelloRetry == true) pq += "+HRR";
  std::string_view ocsp = !in.OcspStapled ? kUnknown : *in.OcspStapled ? kCheck : kCross;
  char median[32];
  std::snprintf(median, sizeof median, "%.1f", in.HandshakeMs.Median);
  std::string notes;
  for (const std::string& note : in.Notes) notes += (notes.empty() ? "" : ",") + note;
  return {
      std::string(r.Feasible ? kCheck : kCross),
      platform::TerminalSafe(r.Target),
      shortReason(platform::TerminalSafe(httpCell(in.Http))),
      std::to_string(in.LargestRecord),
      platform::TerminalSafe(pq),
      std::string(ocsp),
      std::to_string(in.DaysLeft),
      median,
      notes.empty() ? std::string("-") : notes,
  };
}

std::string inspectionRow(const scanner::Result& r) { return joinCells(inspectionCells(r, /*narrow=*/false)); }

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

// The fixed layout: the main table, then the inspection table when a row
// was inspected.
platform::Error writeFixedLayout(platform::Writer& out, const std::vector<scanner::Result>& results,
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

// The host of a row's target ("alpha.test" of "alpha.test:443"); empty
// for a target that is no host and port.
std::string targetHost(const std::string& target) {
  platform::ErrorOr<platform::HostPort> split = platform::SplitHostPort(target);
  return split.ok() ? split->host : std::string();
}

// Aligns `rows` (the header first) with a separator line under the header
// as wide as each column's widest cell (the last column, never padded, as
// its header), and returns the lines without their line feeds.
std::vector<std::string> alignedLines(std::vector<std::vector<std::string>> rows) {
  std::vector<size_t> widths;
  for (const std::string& cell : rows.front()) widths.push_back(platform::CountRunes(cell));
  for (const std::vector<std::string>& row : rows) {
    for (size_t i = 0; i + 1 < std::min(row.size(), widths.size()); ++i) {
      widths[i] = std::max(widths[i], platform::CountRunes(row[i]));
    }
  }
  std::vector<std::string> separator;
  for (size_t width : widths) {
    std::string rule;
    for (size_t n = 0; n < width; ++n) rule += "\u2500";
    separator.push_back(std::move(rule));
  }
  rows.insert(rows.begin() + 1, std::move(separator));
  platform::StringWriter text;
  ColumnAligner aligner(text);
  for (const std::vector<std::string>& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += (i > 0 ? "\t" : "") + row[i];
    (void)aligner.Write(line + "\n");
  }
  (void)aligner.Flush();
  std::vector<std::string> lines;
  const std::string& all = text.str();
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// True iff the row's SNI says more than its target: one was sent, and it is
// not the target's host.
bool sniSaysMore(const scanner::Result& r) { return !r.Host.empty() && r.Host != targetHost(r.Target); }

// The layout for a terminal narrower than the fixed one. The aligner starts
// afresh at every line without a tab, so the reason lines go in after the
// rows are aligned.
std::string narrowLayout(const std::vector<scanner::Result>& results, const TableTarget& target) {
  bool sniColumn = false;
  bool located = false;
  for (const scanner::Result& r : results) {
    sniColumn = sniColumn || sniSaysMore(r);
    located = located || r.Located.has_value();
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header;
  for (size_t i = 0; i + 1 < kColumns.size(); ++i) {
    if (kColumns[i].header != "SNI" || sniColumn) header.emplace_back(kColumns[i].header);
  }
  if (located) header.emplace_back(kLocationColumn.header);
  rows.push_back(std::move(header));
  for (const scanner::Result& r : results) {
    std::vector<std::string> row = {std::string(r.Feasible ? kCheck : kCross), platform::TerminalSafe(r.Target)};
    if (sniColumn) row.push_back(sniSaysMore(r) ? platform::TerminalSafe(r.Host) : "");
    row.push_back(r.IP.empty() ? std::string("-") : platform::TerminalSafe(r.IP));
    row.push_back(platform::TerminalSafe(r.TLSVersion));
    row.push_back(platform::TerminalSafe(r.ALPN));
    row.push_back(platform::TerminalSafe(shortGroup(r.CurveID)));
    row.push_back(r.CertValid ? "true" : "false");
    row.push_back(std::string(r.DirectIP ? kCheck : std::string_view("CDN")));
    row.push_back(latencyCell(r, target));
    if (located) row.push_back(locationCell(r));
    rows.push_back(std::move(row));
  }
  const std::vector<std::string> lines = alignedLines(std::move(rows));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
    // Every cell is made inert, so each record is one line after the
    // header and the separator.
    if (i < 2 || i - 2 >= results.size()) continue;
    const scanner::Result& r = results[i - 2];
    if (!r.Reason.empty()) out += "    " + platform::TerminalSafe(r.Reason) + "\n";
  }

  std::vector<std::vector<std::string>> facts;
  std::vector<std::string> factsHeader;
  for (const Column& c : kInspectionTableColumns) factsHeader.emplace_back(c.header);
  facts.push_back(std::move(factsHeader));
  for (const scanner::Result& r : results) {
    if (!r.Inspected) continue;
    const auto cells = inspectionCells(r, /*narrow=*/true);
    facts.emplace_back(cells.begin(), cells.end());
  }
  if (facts.size() == 1) return out;
  out += "\n";
  for (const std::string& line : alignedLines(std::move(facts))) out += line + "\n";
  return out;
}

// The widest line of `text`, in columns.
size_t widestLine(std::string_view text) {
  size_t widest = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    widest = std::max(widest, platform::CountRunes(text.substr(at, end - at)));
    at = end + 1;
  }
  return widest;
}

}  // namespace

platform::Error WriteTable(platform::Writer& out, const std::vector<scanner::Result>& results,
                           const TableTarget& target) {
  if (!target.Terminal || target.Columns == 0) return writeFixedLayout(out, results, target);
  platform::StringWriter fixed;
  (void)writeFixedLayout(fixed, results, target);
  if (widestLine(fixed.str()) <= target.Columns) return platform::WriteAll(out, fixed.str());
  return platform::WriteAll(out, narrowLayout(results, target));
}

}  // namespace virelle::output
