// The command line's vocabulary: the options as one table, the
// reading of the arguments into option values and positional targets, the
// value grammars (integers, durations, booleans) and the usage text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/io.h"

namespace virelle::cli {

// How a result list is printed. The wizard and the command line share it.
enum class OutputFormat {
  kTable,
  kJSON,
  kJSONLines,  // one compact object per line, written as each probe finishes
  kCSV,
};

// The value of every option after parsing. A default-constructed Options is
// all zero; DefaultOptions() holds the defaults of the option table.
struct Options {
  std::string input;             // target file path; empty for none
  std::string exclude;           // file of addresses never probed; empty for none
  std::string sni;               // SNI override of the single-target check
  int64_t xver = 0;              // PROXY header version of the single-target check
  int64_t port = 0;              // port appended to targets without one; 0 for none
  int64_t concurrency = 0;       // most probes in flight
  platform::Duration timeout{};  // probe timeout for names
  platform::Duration discTimeout{};  // probe timeout for addresses and ranges
  int64_t maxAddrs = 0;          // most addresses per range; 0 for no limit
  int64_t maxTotal = 0;          // most probe tasks
  int64_t rate = 0;              // most probes started per second; 0 for no limit
  bool allowPrivate = false;     // private and loopback addresses may be probed
  bool feasibleOnly = false;     // print only feasible results
  bool inspect = false;          // inspect each row that completed TLS 1.3 with h2
  std::string client;            // the browser profile of -inspect: "chrome", "firefox" or "safari", any case
  bool locate = false;           // give each row the network, AS and country of its address
  std::string locationDb;        // location database file; empty: the default places
  std::string self;              // this server's public address; empty: from the interfaces
  std::string output;            // "table", "json", "jsonl" or "csv", any case
  bool indent = false;           // indent JSON output
  bool version = false;          // print the version line and stop
  // Not an option of its own: `output` parsed, so nothing after the checks
  // compares format names again. DefaultOptions() and ValidateOptions set it.
  OutputFormat format = OutputFormat::kTable;

  bool operator==(const Options&) const = default;
};

// What an option holds. A file name is text that shell completion completes
// with file names.
enum class OptionKind { kText, kFileName, kInteger, kDuration, kBoolean };

// Where an option's value goes: text and file names in a string, each other
// kind in its own type.
using OptionField = std::variant<std::string Options::*, int64_t Options::*,
                                 platform::Duration Options::*, bool Options::*>;

// One option of the command line.
struct OptionDef {
  std::string_view name;          // without dashes
  OptionKind kind;
  std::string_view defaultValue;  // written as on the command line
  std::string_view help;
  OptionField field;
};

// The options in the order they are defined.
inline constexpr std::array<OptionDef, 21> kOptions{{
    {"input", OptionKind::kFileName, "", "file containing one target per line (# = comment)",
     &Options::input},
    {"sni", OptionKind::kText, "", "SNI override (enables single-target verification mode)",
     &Options::sni},
    {"xver", OptionKind::kInteger, "0", "PROXY protocol version: 0=none 1=v1 2=v2",
     &Options::xver},
    {"port", OptionKind::kInteger, "0", "default port for targets without one (0 = 443)",
     &Options::port},
    {"concurrency", OptionKind::kInteger, "32", "max parallel TLS probes", &Options::concurrency},
    {"timeout", OptionKind::kDuration, "10s", "probe timeout for domains", &Options::timeout},
    {"disc-timeout", OptionKind::kDuration, "4s", "probe timeout for IP/CIDR discovery",
     &Options::discTimeout},
    {"max-addrs", OptionKind::kInteger, "256", "max IPs enumerated per CIDR (0 = unlimited)",
     &Options::maxAddrs},
    {"max-total", OptionKind::kInteger, "512", "max total probe tasks", &Options::maxTotal},
    {"rate", OptionKind::kInteger, "0", "max probes started per second, all workers together (0 = no limit)",
     &Options::rate},
    {"exclude", OptionKind::kFileName, "",
     "file of addresses and CIDR blocks never to probe, one per line (# = comment)", &Options::exclude},
    {"allow-private", OptionKind::kBoolean, "false", "allow probing private/loopback addresses",
     &Options::allowPrivate},
    {"feasible-only", OptionKind::kBoolean, "false", "print only feasible results",
     &Options::feasibleOnly},
    {"inspect", OptionKind::kBoolean, "false",
     "inspect TLS 1.3 + h2 rows: front page, handshake records, browser-like offer, latency spread",
     &Options::inspect},
    {"client", OptionKind::kText, "chrome", "browser whose offer -inspect makes: chrome | firefox | safari",
     &Options::client},
    {"locate", OptionKind::kBoolean, "false",
     "give each row the network, AS and country of its address, and whether it is this server's AS",
     &Options::locate},
    {"location-db", OptionKind::kFileName, "",
     "location database for -locate and AS targets (default: the one 'location update' keeps)",
     &Options::locationDb},
    {"self", OptionKind::kText, "", "this server's public IP address (default: from its interfaces)",
     &Options::self},
    {"output", OptionKind::kText, "table", "output format: table | json | jsonl | csv", &Options::output},
    {"indent", OptionKind::kBoolean, "true", "pretty-print JSON", &Options::indent},
    {"version", OptionKind::kBoolean, "false", "print version and exit", &Options::version},
}};

// Returns the options with the defaults of kOptions.
Options DefaultOptions();

// The word that names an option's kind after its name in the usage text and
// the manual page ("string", "int", "duration"); empty for booleans, which
// take no value of their own.
std::string_view ListingWord(OptionKind kind);

// The default of `def` as the usage text and the manual page show it: the
// text of its value, or empty when that is the zero value of its type, which
// they leave unsaid.
std::string ShownDefault(const OptionDef& def);

// The browser profiles -client takes, in the order the usage lists them.
inline constexpr std::array<std::string_view, 3> kClientNames{"chrome", "firefox", "safari"};

// The names -output takes, in the order the usage lists them.
struct OutputFormatName {
  std::string_view name;
  OutputFormat format;
};
inline constexpr std::array<OutputFormatName, 4> kOutputFormats{{
    {"table", OutputFormat::kTable},
    {"json", OutputFormat::kJSON},
    {"jsonl", OutputFormat::kJSONLines},
    {"csv", OutputFormat::kCSV},
}};

// Returns `options` with the output format parsed into Options::format, or
// the first failed check of the option values, in a fixed order
// (concurrency, max-addrs, max-total, xver, rate, output, standard input).
platform::ErrorOr<Options> ValidateOptions(Options options);

// Parses the value of -output: one of kOutputFormats' names in any letter case.
// Fails with the message of the -output check, which shows `text` as given.
platform::ErrorOr<OutputFormat> ParseOutputFormat(std::string_view text);

// How reading the arguments ended.
enum class ParseStatus {
  kOk,     // options and positional arguments are ready
  kHelp,   // -h or -help: print the usage text, status 0
  kError,  // a malformed command line: print the message and the usage, status 2
};

// The outcome of reading the arguments.
struct ParsedArgs {
  ParseStatus status = ParseStatus::kOk;
  std::string errorMessage;             // the one-line message of kError
  Options options;                      // defaults where not given
  int optionsSet = 0;                   // distinct options that appeared at least once
  std::vector<std::string> positional;  // targets, in order
};

// Reads the arguments that follow the program name. Options come first, with
// one or two dashes and an attached "=value" or, except for booleans, the
// next argument as value; the first argument that is not an option, or the
// one after "--", starts the positional arguments. The last value given for
// an option wins. Stops at the first error.
ParsedArgs ParseArgs(const std::vector<std::string>& args);

// The reason an integer or duration value does not convert ("parse error").
const platform::Error& ErrParse();
// The reason an integer value is outside the signed 64-bit range ("value out
// of range").
const platform::Error& ErrRange();

// Parses a signed 64-bit integer: optional sign, then decimal digits, or
// digits after 0x/0X, 0o/0O or 0b/0B, or after a leading 0 (octal); single
// underscores may separate digits and follow a base prefix. Fails with
// ErrParse() or ErrRange().
platform::ErrorOr<int64_t> ParseInteger(std::string_view text);

// Parses 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False; fails
// with ErrParse() for anything else.
platform::ErrorOr<bool> ParseBoolean(std::string_view text);

// Returns the usage text, every line ending with a line feed.
std::string UsageText();

// Writes the usage text to `err`, ignoring write failures.
void printUsage(platform::Writer& err);

}  // namespace virelle::cli
