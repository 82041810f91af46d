// WriteJSON over results with arbitrary field texts, in both forms. The
// output must be one strict JSON document (nlohmann's parser, which also
// refuses invalid UTF-8) holding every record's fields under their keys in
// order, each text as the input with invalid bytes replaced by U+FFFD; no
// "<", ">", "&", U+2028, U+2029 or control byte may appear raw; the compact
// form is one line; the indented form is the compact form plus whitespace
// between tokens only. A failing stream's error comes back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_results.h"
#include "output/output.h"
#include "platform/base/io.h"
#include "platform/base/text.h"

namespace {

using virelle::fuzz::Show;
using json = nlohmann::ordered_json;
namespace platform = virelle::platform;
namespace scanner = virelle::scanner;

// The order matters: checkDocument compares these with the parsed keys position by position, which
// works because ordered_json keeps the order of the document. The 21 keys are ten texts, two
// integers, eight flags and serverNames; a new key also needs its own value check there.
constexpr std::array<std::string_view, 21> kKeys = {
    "target",   "host",        "ip",         "port",           "feasible",    "privateTarget", "directIP",
    "tls13",    "tlsVersion",  "h2",         "alpn",           "x25519",      "curveID",       "certValid",
    "certChainValid", "certSubject", "certIssuer", "notAfter", "serverNames", "latencyMs",     "reason"};

// Takes no bytes and returns the same error from every Write. The error is public so that the
// target can compare it with what WriteJSON hands back.
class FailingWriter : public platform::Writer {
 public:
  platform::WriteResult Write(std::string_view) override { return {0, error}; }
  platform::Error error = platform::Error::New("disk on fire");
};

std::string write(const std::vector<scanner::Result>& results, bool indent) {
  platform::StringWriter out;
  platform::Error err = virelle::output::WriteJSON(out, results, indent);
  FUZZ_CHECK(err.ok(), err.message());
  return out.str();
}

// The document without the whitespace between tokens.
std::string squeeze(std::string_view doc) {
  std::string out;
  // `escaped` covers just the one character after a backslash, so that \" does not end the string.
  // In "a\" b" the backslash sets it, the quote clears it, and the space is kept because inString
  // still holds.
  bool inString = false, escaped = false;
  for (char c : doc) {
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      // Only spaces and line feeds are dropped. A tab or carriage return between tokens stays in
      // the result and makes the comparison with the compact form fail.
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

void checkText(const json& value, const std::string& field, const std::string& key) {
  std::string want = platform::ToValidUTF8(field);
  FUZZ_CHECK(value.is_string() && value.get<std::string>() == want,
             key + ": " + Show(value.dump()) + " for " + Show(field));
}

void checkDocument(const std::string& doc, const std::vector<scanner::Result>& results) {
  FUZZ_CHECK(!doc.empty() && doc.back() == '\n', Show(doc));
  // With exceptions off, a syntax error gives a discarded value instead of a throw, so the next
  // check can report the document.
  json parsed = json::parse(doc, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!parsed.is_discarded(), "not strict JSON: " + Show(doc));
  FUZZ_CHECK(parsed.is_array() && parsed.size() == results.size(), Show(doc));
  for (size_t i = 0; i < results.size(); ++i) {
    const json& o = parsed[i];
    const scanner::Result& r = results[i];
    // The size check keeps kKeys[k] in bounds, and together with the key loop it must precede the
    // lookups below: operator[] on a const object requires the key to exist.
    FUZZ_CHECK(o.is_object() && o.size() == kKeys.size(), o.dump());
    size_t k = 0;
    for (auto it = o.begin(); it != o.end(); ++it, ++k) {
      FUZZ_CHECK(it.key() == kKeys[k], "key " + it.key() + " where " + std::string(kKeys[k]) + " belongs");
    }
    checkText(o["target"], r.Target, "target");
    checkText(o["host"], r.Host, "host");
    checkText(o["ip"], r.IP, "ip");
    checkText(o["tlsVersion"], r.TLSVersion, "tlsVersion");
    checkText(o["alpn"], r.ALPN, "alpn");
    checkText(o["curveID"], r.CurveID, "curveID");
    checkText(o["certSubject"], r.CertSubject, "certSubject");
    checkText(o["certIssuer"], r.CertIssuer, "certIssuer");
    checkText(o["notAfter"], r.NotAfter, "notAfter");
    checkText(o["reason"], r.Reason, "reason");
    // DecodeResults draws from the whole int64_t range, negatives included, so a number written in
    // floating-point form fails here even if its value is equal.
    FUZZ_CHECK(o["port"].is_number_integer() && o["port"].get<int64_t>() == r.Port, o["port"].dump());
    FUZZ_CHECK(o["latencyMs"].is_number_integer() && o["latencyMs"].get<int64_t>() == r.LatencyMs,
               o["latencyMs"].dump());
    const std::pair<const char*, bool> flags[] = {
        {"feasible", r.Feasible}, {"privateTarget", r.PrivateTarget}, {"directIP", r.DirectIP},
        {"tls13", r.TLS13},       {"h2", r.H2},                       {"x25519", r.X25519},
        {"certValid", r.CertValid}, {"certChainValid", r.CertChainValid}};
    for (const auto& [key, value] : flags) {
      FUZZ_CHECK(o[key].is_boolean() && o[key].get<bool>() == value, std::string(key) + " " + o[key].dump());
    }
    // An absent list must be null and an empty one []. A names byte of 0x80 in DecodeResults gives
    // the empty list, since 0x80 & 3 is 0.
    const json& names = o["serverNames"];
    if (!r.ServerNames) {
      FUZZ_CHECK(names.is_null(), names.dump());
    } else {
      FUZZ_CHECK(names.is_array() && names.size() == r.ServerNames->size(), names.dump());
      for (size_t n = 0; n < names.size(); ++n) checkText(names[n], (*r.ServerNames)[n], "serverNames");
    }
  }
  for (size_t pos = 0; pos < doc.size();) {
    platform::DecodedRune rune = platform::DecodeRune(doc, pos);
    FUZZ_CHECK(rune.valid, "invalid UTF-8 at " + std::to_string(pos));
    char32_t c = rune.rune;
    FUZZ_CHECK(c != '<' && c != '>' && c != '&' && c != 0x2028 && c != 0x2029 && (c >= 0x20 || c == '\n'),
               "raw character " + std::to_string(c) + " in " + Show(doc));
    pos += rune.size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // There is at least one record, so an empty array is never written by this target.
  std::vector<scanner::Result> results = virelle::fuzz::DecodeResults(in);

  const std::string compact = write(results, false);
  checkDocument(compact, results);
  // checkDocument has established that the text ends in a line feed, so size() - 1 cannot wrap and
  // the first line feed found must be that last byte.
  FUZZ_CHECK(compact.find('\n') == compact.size() - 1, "compact form spans lines: " + Show(compact));
  const std::string body = compact.substr(0, compact.size() - 1);
  FUZZ_CHECK(squeeze(compact) == body, "whitespace between tokens: " + Show(compact));

  const std::string indented = write(results, true);
  checkDocument(indented, results);
  FUZZ_CHECK(squeeze(indented) == body, Show(indented) + " is not " + Show(compact) + " indented");

  FailingWriter failing;
  platform::Error err = virelle::output::WriteJSON(failing, results, true);
  FUZZ_CHECK(err.Is(failing.error), "stream error lost: " + err.message());
  return 0;
}
