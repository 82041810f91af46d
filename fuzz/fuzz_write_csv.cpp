// WriteCSV over results with arbitrary field texts. A small strict RFC 4180
// reader (line-feed row ends) must read the output back as the header and one
// row of 17 fields per record, each field the exact bytes of its value; a
// field is quoted exactly when the writer's rule asks for it (never when
// empty). A stream that stops taking bytes receives a prefix of the output
// and its "short write" comes back.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_results.h"
#include "output/output.h"
#include "platform/base/io.h"
#include "platform/base/text.h"

namespace {

using virelle::fuzz::StingyWriter;

using virelle::fuzz::Show;
namespace platform = virelle::platform;
namespace scanner = virelle::scanner;

struct Field {
  std::string text;
  bool quoted = false;
};
using Row = std::vector<Field>;

// Reads RFC 4180 records ended by a line feed; nullopt on any fault: a quote
// inside an unquoted field, text after a closing quote, an unterminated
// quote or a last row without its line feed.
std::optional<std::vector<Row>> readCSV(std::string_view text) {
  std::vector<Row> rows;
  Row row;
  size_t i = 0;
  while (i < text.size()) {
    Field field;
    if (text[i] == '"') {
      field.quoted = true;
      ++i;
      while (true) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.text += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.text += text[i++];
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n') {
        if (text[i] == '"') return std::nullopt;
        field.text += text[i++];
      }
    }
    if (i >= text.size()) return std::nullopt;
    row.push_back(std::move(field));
    if (text[i++] == '\n') {
      rows.push_back(std::move(row));
      row.clear();
    } else if (text[i - 1] != ',') {
      return std::nullopt;
    }
  }
  return rows;
}

bool mustQuote(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\." || field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  platform::DecodedRune first = platform::DecodeRune(field, 0);
  return first.valid && platform::IsUnicodeSpace(first.rune);
}

std::array<std::string, 17> expectedRow(const scanner::Result& r) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::string names;
  if (r.ServerNames) {
    for (size_t i = 0; i < r.ServerNames->size(); ++i) names += (i ? ";" : "") + (*r.ServerNames)[i];
  }
  return {r.Target,       r.Host,        r.IP,           std::to_string(r.Port), b(r.Feasible),
          b(r.DirectIP),  r.TLSVersion,  r.ALPN,         r.CurveID,              b(r.CertValid),
          b(r.CertChainValid), r.CertSubject, r.CertIssuer, r.NotAfter,          names,
          std::to_string(r.LatencyMs), r.Reason};
}

const std::array<std::string, 17> kHeader = {
    "target",     "host",        "ip",         "port",     "feasible",    "directIP",
    "tlsVersion", "alpn",        "curveID",    "certValid", "certChainValid", "certSubject",
    "certIssuer", "notAfter",    "serverNames", "latencyMs", "reason"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<scanner::Result> results = virelle::fuzz::DecodeResults(in);
  const size_t budgetSeed = in.ConsumeIntegral<uint8_t>();

  platform::StringWriter out;
  platform::Error err = virelle::output::WriteCSV(out, results);
  FUZZ_CHECK(err.ok(), err.message());
  const std::string& csv = out.str();

  std::optional<std::vector<Row>> rows = readCSV(csv);
  FUZZ_CHECK(rows.has_value(), "not RFC 4180: " + Show(csv));
  FUZZ_CHECK(rows->size() == results.size() + 1, Show(csv));
  for (size_t i = 0; i < rows->size(); ++i) {
    const Row& row = (*rows)[i];
    const std::array<std::string, 17> want = i == 0 ? kHeader : expectedRow(results[i - 1]);
    FUZZ_CHECK(row.size() == want.size(), "row " + std::to_string(i) + " has " + std::to_string(row.size()) + " fields");
    for (size_t f = 0; f < row.size(); ++f) {
      FUZZ_CHECK(row[f].text == want[f], "row " + std::to_string(i) + " field " + std::to_string(f) + " " +
                                              Show(row[f].text) + " for " + Show(want[f]));
      FUZZ_CHECK(row[f].quoted == mustQuote(want[f]),
                 Show(want[f]) + (row[f].quoted ? " quoted" : " not quoted"));
    }
  }

  const size_t budget = budgetSeed * csv.size() / 256;
  StingyWriter stingy(budget);
  err = virelle::output::WriteCSV(stingy, results);
  FUZZ_CHECK(err.Is(platform::ErrShortWrite()), "to a stream of " + std::to_string(budget) + " bytes: " + err.message());
  FUZZ_CHECK(csv.starts_with(stingy.str()), "not a prefix: " + Show(stingy.str()));
  return 0;
}
