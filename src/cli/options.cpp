#include "cli/options.h"

#include <algorithm>
#include <bitset>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "cli/internal/messages.h"
#include "cli/target_file.h"
#include "platform/base/format.h"
#include "platform/base/ip.h"
#include "platform/base/text.h"
#include "scanner/tls_library.h"

namespace virelle::cli {

namespace {

using platform::Duration;
using platform::Error;
using platform::Format;
using platform::ErrorOr;

// Example names in the usage text. They are only printed, never contacted.
constexpr std::string_view kExampleDomain = "www.microsoft.com";
constexpr std::string_view kSecondExampleDomain = "www.apple.com";
constexpr std::string_view kThirdExampleDomain = "www.cloudflare.com";

// The alternative of OptionField that holds a value of `kind`.
constexpr size_t fieldIndex(OptionKind kind) {
  switch (kind) {
    case OptionKind::kText:
    case OptionKind::kFileName:
      return 0;
    case OptionKind::kInteger:
      return 1;
    case OptionKind::kDuration:
      return 2;
    case OptionKind::kBoolean:
      return 3;
  }
  return std::variant_npos;
}

// The kinds must match the fields they fill.
constexpr bool kindsMatchFields() {
  for (const OptionDef& def : kOptions) {
    if (fieldIndex(def.kind) != def.field.index()) return false;
  }
  return true;
}
static_assert(kindsMatchFields(), "an option's kind differs from its field's type");

// Converts `value` by the option's kind and stores it; returns the reason
// when it does not convert.
Error setValue(Options& options, const OptionDef& def, std::string_view value) {
  struct Setter {
    Options& options;
    std::string_view value;
    Error operator()(std::string Options::*field) const {
      options.*field = std::string(value);
      return Error();
    }
    Error operator()(int64_t Options::*field) const {
      ErrorOr<int64_t> n = ParseInteger(value);
      if (!n.ok()) return n.error();
      options.*field = *n;
      return Error();
    }
    Error operator()(Duration Options::*field) const {
      ErrorOr<Duration> d = platform::ParseDuration(value);
      if (!d.ok()) return ErrParse();
      options.*field = *d;
      return Error();
    }
    Error operator()(bool Options::*field) const {
      ErrorOr<bool> b = ParseBoolean(value);
      if (!b.ok()) return b.error();
      options.*field = *b;
      return Error();
    }
  };
  return std::visit(Setter{options, value}, def.field);
}

// The text of an option's current value, as the usage text shows a default.
std::string valueText(const Options& options, const OptionField& field) {
  struct Texter {
    const Options& options;
    std::string operator()(std::string Options::*f) const { return options.*f; }
    std::string operator()(int64_t Options::*f) const { return std::to_string(options.*f); }
    std::string operator()(Duration Options::*f) const {
      return platform::FormatDuration(options.*f);
    }
    std::string operator()(bool Options::*f) const { return options.*f ? "true" : "false"; }
  };
  return std::visit(Texter{options}, field);
}

// Two lines per option, sorted by name: the name with its kind's word, then
// the help text with the default when it is not the zero value.
std::string optionListing() {
  std::vector<const OptionDef*> sorted;
  for (const OptionDef& def : kOptions) sorted.push_back(&def);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionDef* a, const OptionDef* b) { return a->name < b->name; });

  std::string out;
  for (const OptionDef* def : sorted) {
    out += "  -";
    out += def->name;
    if (std::string_view word = ListingWord(def->kind); !word.empty()) {
      out += ' ';
      out += word;
    }
    out += "\n    \t";
    out += def->help;
    // Text is quoted, so that where it begins and ends shows.
    if (std::string shown = ShownDefault(*def); !shown.empty()) {
      out += std::holds_alternative<std::string Options::*>(def->field) ? Format(" (default %q)", shown)
                                                                         : Format(" (default %v)", shown);
    }
    out += '\n';
  }
  return out;
}

const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

}  // namespace

const Error& ErrParse() {
  static const Error kError = Error::New(std::string(messages::kParseError));
  return kError;
}

const Error& ErrRange() {
  static const Error kError = Error::New(std::string(messages::kValueOutOfRange));
  return kError;
}

namespace {

// True iff every underscore in `text` (sign and base prefix included) sits
// between digits or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

ErrorOr<int64_t> ParseInteger(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ErrParse();

  const std::string_view unsignedText = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }

  // Digits are read left to right, and the first fault found decides the
  // reason: an overflow before a bad character is out of range.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    uint64_t digit;
    char lower = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      digit = static_cast<uint64_t>(lower - 'a' + 10);
    } else {
      return ErrParse();
    }
    if (digit >= base) return ErrParse();
    if (n >= cutoff) return ErrRange();
    n *= base;
    uint64_t next = n + digit;
    if (next < n) return ErrRange();
    n = next;
  }
  if (underscores && !underscoresOK(unsignedText)) return ErrParse();

  constexpr uint64_t kNegativeLimit = uint64_t{1} << 63;
  if (!negative && n >= kNegativeLimit) return ErrRange();
  if (negative && n > kNegativeLimit) return ErrRange();
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

ErrorOr<bool> ParseBoolean(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return ErrParse();
}

Options DefaultOptions() {
  Options options;
  for (const OptionDef& def : kOptions) {
    // The table's defaults are fixed text that always converts.
    (void)setValue(options, def, def.defaultValue);
  }
  options.format = ParseOutputFormat(options.output).value();
  return options;
}

std::string_view ListingWord(OptionKind kind) {
  switch (kind) {
    case OptionKind::kText:
    case OptionKind::kFileName:
      return "string";
    case OptionKind::kInteger:
      return "int";
    case OptionKind::kDuration:
      return "duration";
    case OptionKind::kBoolean:
      return "";
  }
  return "";
}

std::string ShownDefault(const OptionDef& def) {
  // Compared as values, not as the table's text, so that "0s" and "00" are
  // zero as much as "0" is.
  std::string shown = valueText(DefaultOptions(), def.field);
  return shown == valueText(Options(), def.field) ? std::string() : shown;
}

ErrorOr<OutputFormat> ParseOutputFormat(std::string_view text) {
  const std::string name = platform::ToLowerASCII(text);
  for (const OutputFormatName& known : kOutputFormats) {
    if (name == known.name) return known.format;
  }
  return platform::Errorf(messages::kInvalidOutput, text);
}

ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  parsed.options = DefaultOptions();
  std::bitset<kOptions.size()> seen;

  const auto fail = [&parsed](std::string message) {
    parsed.status = ParseStatus::kError;
    parsed.errorMessage = std::move(message);
    return parsed;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional argument
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') return fail(Format(messages::kBadFlagSyntax, arg));
    ++i;

    // A "=" after the first character of the name attaches a value.
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionDef* def = findOption(name);
    if (!def) {
      if (name == "h" || name == "help") {
        parsed.status = ParseStatus::kHelp;
        return parsed;
      }
      return fail(Format(messages::kFlagNotDefined, name));
    }

    if (def->kind == OptionKind::kBoolean) {
      // A boolean never takes the next argument as its value.
      if (!hasValue) value = "true";
      if (Error e = setValue(parsed.options, *def, value)) {
        return fail(Format(messages::kInvalidBoolean, value, name, e));
      }
    } else {
      if (!hasValue) {
        if (i == args.size()) return fail(Format(messages::kFlagNeedsArgument, name));
        value = args[i++];
      }
      if (Error e = setValue(parsed.options, *def, value)) {
        return fail(Format(messages::kInvalidValue, value, name, e));
      }
      // -self names an address, never a name: looking one up would ask a
      // resolver before any check. Empty is its default: from the
      // interfaces.
      if (def->field == OptionField(&Options::self) && !value.empty() && !platform::ParseIP(value)) {
        return fail(Format(messages::kInvalidValue, value, name, messages::kNotAnAddress));
      }
    }
    seen.set(static_cast<size_t>(def - kOptions.data()));
  }
  parsed.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  parsed.optionsSet = static_cast<int>(seen.count());
  return parsed;
}

std::string UsageText() {
  std::string out;
  out += Format("virelle-scanner %s -- Virelle SNI feasibility scanner\n", messages::kVersion);
  out += "\n";
  out += "USAGE\n";
  out += "  virelle-scanner [flags] [target ...]\n";
  out += "\n";
  out += "TARGETS\n";
  out += Format("  domain          %s\n", kExampleDomain);
  out += Format("  domain:port     %s:443\n", kExampleDomain);
  out += "  IP              1.1.1.1\n";
  out += "  IP:port         1.1.1.1:8443\n";
  out += "  [IPv6]:port     [2606:4700::1111]:443\n";
  out += "  CIDR            104.16.0.0/24\n";
  out += "  AS number       AS64500 (its IPv4 networks, from the location database)\n";
  out += "\n";
  out += "  NOTE: Flags must come BEFORE positional targets.\n";
  out += "  - No targets, no flags: Starts the Interactive Wizard.\n";
  out += "  - No targets, with flags: Scans the built-in default candidate list.\n";
  out += "\n";
  out += "FLAGS\n";
  out += optionListing();
  out += "\n";
  out += "EXAMPLES\n";
  out += "  virelle-scanner\n";
  out += Format("  virelle-scanner --output json %s %s\n", kExampleDomain, kSecondExampleDomain);
  out += "  virelle-scanner 104.16.0.0/24\n";
  out += Format("  virelle-scanner --sni %s 104.16.124.96:443\n", kExampleDomain);
  out += Format("  virelle-scanner --sni %s --xver 1 1.2.3.4:443\n", kThirdExampleDomain);
  out += "  virelle-scanner --output csv --feasible-only --input targets.txt\n";
  out += "  virelle-scanner --concurrency 64 --disc-timeout 3s 104.16.0.0/24\n";
  out += "  virelle-scanner --locate --inspect AS64500\n";
  out += "\n";
  out += "FEASIBILITY  (all four must hold)\n";
  out += "  TLS 1.3   server negotiates TLS 1.3\n";
  out += "  H2        ALPN result is h2\n";
  out += "  X25519    key exchange is X25519 or X25519MLKEM768\n";
  out += "  CertValid certificate chain trusted and name matches SNI\n";
  out += "\n";
  out += "NOTE: Always run on the VPS that will host the VIRELLE inbound.\n";
  // Which build this is; -version's line stays as scripts parse it.
  const scanner::TlsLibraryFacts tls = scanner::LinkedTlsLibrary();
  out += Format(messages::kUsageBuild, tls.Version,
                tls.OffersHybrid ? messages::kHybridOffered : messages::kHybridNotOffered);
  return out;
}

void printUsage(platform::Writer& err) {
  // Nothing useful can be done when the usage text cannot be written.
  (void)platform::WriteAll(err, UsageText());
}

platform::ErrorOr<Options> ValidateOptions(Options o) {
  if (o.concurrency < 1) return platform::Errorf(messages::kInvalidConcurrency, o.concurrency);
  if (o.maxAddrs < 0) return platform::Errorf(messages::kInvalidMaxAddrs, o.maxAddrs);
  if (o.maxTotal < 1) return platform::Errorf(messages::kInvalidMaxTotal, o.maxTotal);
  if (o.xver < 0 || o.xver > 2) return platform::Errorf(messages::kInvalidXver, o.xver);
  if (o.rate < 0) return platform::Errorf(messages::kInvalidRate, o.rate);
  platform::ErrorOr<OutputFormat> format = ParseOutputFormat(o.output);
  if (!format.ok()) return format.error();
  o.format = *format;
  if (!scanner::BrowserProfileNamed(o.client)) return platform::Errorf(messages::kInvalidClient, o.client);
  if (o.input == kStandardInputPath && o.exclude == kStandardInputPath) {
    return platform::Error::New(std::string(messages::kBothReadStandardInput));
  }
  return o;
}

}  // namespace virelle::cli
