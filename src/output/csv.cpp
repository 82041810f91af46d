// The CSV writer: RFC 4180 double-quote quoting, rows ended by a line feed
// alone, written through a 4096-byte buffer.
#include <array>
#include <string>
#include <string_view>

#include "output/internal/buffered_writer.h"
#include "output/output.h"
#include "platform/text.h"

namespace virelle::output {
namespace {

constexpr size_t kColumnCount = 17;
using Row = std::array<std::string, kColumnCount>;

const Row kHeader = {
    "target",    "host",           "ip",          "port",      "feasible",  "directIP",
    "tlsVersion", "alpn",          "curveID",     "certValid", "certChainValid",
    "certSubject", "certIssuer",   "notAfter",    "serverNames", "latencyMs", "reason",
};

const char* boolStr(bool value) { return value ? "true" : "false"; }

// True iff `field` must be quoted to read back as itself: it holds a
// separator, a quote or a line break, it begins with white space (which
// readers may trim), or it is "\." (the end-of-data marker of PostgreSQL's
// COPY).
bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  platform::DecodedRune first = platform::DecodeRune(field, 0);
  return first.valid && platform::IsUnicodeSpace(first.rune);
}

void appendField(std::string& out, std::string_view field) {
  if (!needsQuotes(field)) {
    out.append(field);
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string rowText(const Row& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    appendField(out, fields[i]);
  }
  out += '\n';
  return out;
}

std::string joinNames(const std::optional<std::vector<std::string>>& names) {
  std::string out;
  if (!names) return out;
  for (size_t i = 0; i < names->size(); ++i) {
    if (i > 0) out += ';';
    out += (*names)[i];
  }
  return out;
}

Row recordRow(const scanner::Result& r) {
  return {
      r.Target,
      r.Host,
      r.IP,
      std::to_string(r.Port),
      boolStr(r.Feasible),
      boolStr(r.DirectIP),
      r.TLSVersion,
      r.ALPN,
      r.CurveID,
      boolStr(r.CertValid),
      boolStr(r.CertChainValid),
      r.CertSubject,
      r.CertIssuer,
      r.NotAfter,
      joinNames(r.ServerNames),
      std::to_string(r.LatencyMs),
      r.Reason,
  };
}

}  // namespace

platform::Error WriteCSV(platform::Writer& out, const std::vector<scanner::Result>& results) {
  internal::BufferedWriter buffered(out);
  // The buffer keeps the first stream error and Flush returns it, so the
  // row writes need no check.
  (void)buffered.Write(rowText(kHeader));
  for (const scanner::Result& r : results) (void)buffered.Write(rowText(recordRow(r)));
  return buffered.Flush();
}

}  // namespace virelle::output
