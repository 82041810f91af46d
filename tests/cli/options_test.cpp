#include "cli/options.h"
#include "scanner/tls_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/internal/messages.h"
#include "platform/base/text.h"

namespace virelle::cli {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

std::string Join(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += platform::Quote(a) + " ";
  return out;
}

TEST(Options, TableDefinesTheOptionsInOrder) {
  std::vector<std::string_view> names;
  for (const OptionDef& def : kOptions) names.push_back(def.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "input", "sni", "xver", "port", "concurrency", "timeout", "disc-timeout",
                       "max-addrs", "max-total", "rate", "exclude", "allow-private", "feasible-only", "inspect", "client",
                       "locate", "location-db", "self", "output", "indent", "version"}));
}

// Every name -client lists and completes is a profile the scanner knows, in
// any letter case.
TEST(Options, ClientNamesAreTheScannersProfiles) {
  for (std::string_view name : kClientNames) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(scanner::BrowserProfileNamed(name).has_value());
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    EXPECT_TRUE(scanner::BrowserProfileNamed(upper).has_value());
  }
  EXPECT_FALSE(scanner::BrowserProfileNamed("edge").has_value());
  EXPECT_FALSE(scanner::BrowserProfileNamed("probe").has_value());
}

// The defaults the usage text and the manual page show: none where the value
// is its type's zero, whatever the table's text.
TEST(Options, ShownDefaults) {
  const std::map<std::string_view, std::string> want = {
      {"input", ""},        {"sni", ""},           {"xver", ""},          {"port", ""},
      {"concurrency", "32"}, {"timeout", "10s"},    {"disc-timeout", "4s"}, {"max-addrs", "256"},
      {"max-total", "512"}, {"rate", ""},          {"exclude", ""},       {"allow-private", ""},
      {"feasible-only", ""}, {"inspect", ""},       {"output", "table"},   {"indent", "true"},
      {"version", ""},      {"locate", ""},        {"location-db", ""},   {"self", ""},
      {"client", "chrome"},
  };
  ASSERT_EQ(want.size(), kOptions.size());
  for (const OptionDef& def : kOptions) {
    SCOPED_TRACE(def.name);
    ASSERT_TRUE(want.count(def.name));
    EXPECT_EQ(ShownDefault(def), want.at(def.name));
  }
}

TEST(Options, Defaults) {
  Options want;
  want.input = "";
  want.sni = "";
  want.xver = 0;
  want.port = 0;
  want.concurrency = 32;
  want.timeout = 10s;
  want.discTimeout = 4s;
  want.maxAddrs = 256;
  want.maxTotal = 512;
  want.allowPrivate = false;
  want.feasibleOnly = false;
  want.client = "chrome";
  want.output = "table";
  want.indent = true;
  want.version = false;
  want.format = OutputFormat::kTable;
  EXPECT_EQ(DefaultOptions(), want);
}

// One command line and what reading it must give.
struct ParseCase {
  Args args;
  // For kOk: the changes to the defaults, the count of options set and the
  // positional arguments.
  std::function<void(Options&)> change;
  int optionsSet = 0;
  Args positional;
  ParseStatus status = ParseStatus::kOk;
  std::string message;  // for kError
};

ParseCase Ok(Args args, std::function<void(Options&)> change, int set, Args positional = {}) {
  return {std::move(args), std::move(change), set, std::move(positional), ParseStatus::kOk, ""};
}
ParseCase Help(Args args) { return {std::move(args), nullptr, 0, {}, ParseStatus::kHelp, ""}; }
ParseCase Fails(Args args, std::string message) {
  return {std::move(args), nullptr, 0, {}, ParseStatus::kError, std::move(message)};
}

void Check(const ParseCase& c) {
  SCOPED_TRACE(Join(c.args));
  ParsedArgs got = ParseArgs(c.args);
  ASSERT_EQ(got.status, c.status) << got.errorMessage;
  if (c.status == ParseStatus::kError) {
    EXPECT_EQ(got.errorMessage, c.message);
    return;
  }
  if (c.status != ParseStatus::kOk) return;
  Options want = DefaultOptions();
  if (c.change) c.change(want);
  EXPECT_EQ(got.options, want);
  EXPECT_EQ(got.optionsSet, c.optionsSet);
  EXPECT_EQ(got.positional, c.positional);
}

const auto kNoChange = [](Options&) {};

TEST(ParseArgs, OptionSyntax) {
  const auto json = [](Options& o) { o.output = "json"; };
  const ParseCase cases[] = {
      Ok({}, kNoChange, 0),
      // One or two dashes, attached or separate values: all the same.
      Ok({"--output=json"}, json, 1),
      // -self takes an address, or nothing for its default (from the
      // interfaces), as every value it prints back reads again.
      Ok({"-self=198.51.100.7"}, [](Options& o) { o.self = "198.51.100.7"; }, 1),
      Ok({"-self="}, kNoChange, 1),
      Ok({"-output=json"}, json, 1),
      Ok({"-output", "json"}, json, 1),
      Ok({"--output", "json"}, json, 1),
      // Further "=" belong to the value, which may be empty.
      Ok({"-sni=a=b"}, [](Options& o) { o.sni = "a=b"; }, 1),
      Ok({"-output="}, [](Options& o) { o.output = ""; }, 1),
      // A separate value is taken whatever it looks like.
      Ok({"-sni", "-x", "1.2.3.4"}, [](Options& o) { o.sni = "-x"; }, 1, {"1.2.3.4"}),
      Ok({"-input", "--"}, [](Options& o) { o.input = "--"; }, 1),
      Ok({"-sni", ""}, kNoChange, 1),
      Ok({"-max-total", "-5"}, [](Options& o) { o.maxTotal = -5; }, 1),
      // The last value wins and the option counts once.
      Ok({"-output", "csv", "-output", "json"}, json, 1),
      Ok({"-indent=false", "-indent"}, kNoChange, 1),
      // An option given with its default value still counts.
      Ok({"-output", "table"}, kNoChange, 1),
      Ok({"-indent"}, kNoChange, 1),
      Ok({"-port", "443", "-sni", "a", "-xver", "1"},
         [](Options& o) {
           o.port = 443;
           o.sni = "a";
           o.xver = 1;
         }, 3),
      // The first argument that is not an option starts the targets.
      Ok({"1.2.3.4", "-output", "json"}, kNoChange, 0, {"1.2.3.4", "-output", "json"}),
      Ok({"-port", "1", "a", "--", "-b"}, [](Options& o) { o.port = 1; }, 1, {"a", "--", "-b"}),
      Ok({""}, kNoChange, 0, {""}),
      Ok({"", "-indent"}, kNoChange, 0, {"", "-indent"}),
      Ok({"-"}, kNoChange, 0, {"-"}),
      Ok({"-", "-indent"}, kNoChange, 0, {"-", "-indent"}),
      // "--" ends the options and is consumed.
      Ok({"--"}, kNoChange, 0),
      Ok({"--", "-a"}, kNoChange, 0, {"-a"}),
      Ok({"--", "--"}, kNoChange, 0, {"--"}),
      Ok({"-port", "1", "--", "-x"}, [](Options& o) { o.port = 1; }, 1, {"-x"}),
      // Booleans never take the next argument.
      Ok({"-indent", "false"}, kNoChange, 1, {"false"}),
      Ok({"-indent=false"}, [](Options& o) { o.indent = false; }, 1),
      Ok({"-allow-private", "-feasible-only", "-version"},
         [](Options& o) { o.allowPrivate = o.feasibleOnly = o.version = true; }, 3),
      Ok({"--version=T"}, [](Options& o) { o.version = true; }, 1),
      Ok({"-version=0"}, kNoChange, 1),
      // Values of every kind.
      Ok({"-timeout", "0"}, [](Options& o) { o.timeout = 0s; }, 1),
      Ok({"-timeout", "1m30s"}, [](Options& o) { o.timeout = 90s; }, 1),
      Ok({"-timeout=-1s"}, [](Options& o) { o.timeout = -1s; }, 1),
      Ok({"-disc-timeout", "1.5s"}, [](Options& o) { o.discTimeout = 1500ms; }, 1),
      Ok({"-port", "0x20FB"}, [](Options& o) { o.port = 8443; }, 1),
      Ok({"-port", "010"}, [](Options& o) { o.port = 8; }, 1),
      Ok({"-concurrency=1_000"}, [](Options& o) { o.concurrency = 1000; }, 1),
      Ok({"-xver", "-1"}, [](Options& o) { o.xver = -1; }, 1),
      Ok({"-concurrency", "0"}, [](Options& o) { o.concurrency = 0; }, 1),
  };
  for (const ParseCase& c : cases) Check(c);
}

TEST(ParseArgs, HelpRequests) {
  const ParseCase cases[] = {
      Help({"-h"}),
      Help({"--h"}),
      Help({"-help"}),
      Help({"--help"}),
      Help({"-help=1"}),
      Help({"--h=anything"}),
      // Options before the request do not matter, even invalid values.
      Help({"-concurrency", "0", "-help"}),
      Help({"-output", "xml", "-h", "-bogus"}),
  };
  for (const ParseCase& c : cases) Check(c);
}

TEST(ParseArgs, ErrorMessages) {
  const ParseCase cases[] = {
      Fails({"---port", "1"}, "bad flag syntax: ---port"),
      Fails({"-=x"}, "bad flag syntax: -=x"),
      Fails({"--=x"}, "bad flag syntax: --=x"),
      Fails({"-Port", "1"}, "flag provided but not defined: -Port"),
      Fails({"-bogus=1"}, "flag provided but not defined: -bogus"),
      Fails({"--HELP"}, "flag provided but not defined: -HELP"),
      Fails({"-port", "1", "-x", "-h"}, "flag provided but not defined: -x"),
      Fails({"-sni"}, "flag needs an argument: -sni"),
      Fails({"-indent", "--timeout"}, "flag needs an argument: -timeout"),
      Fails({"-indent=yes"}, "invalid boolean value \"yes\" for -indent: parse error"),
      Fails({"--version="}, "invalid boolean value \"\" for -version: parse error"),
      Fails({"-allow-private=\"1\""},
            "invalid boolean value \"\\\"1\\\"\" for -allow-private: parse error"),
      Fails({"-timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"),
      Fails({"-disc-timeout=1d"}, "invalid value \"1d\" for flag -disc-timeout: parse error"),
      Fails({"-timeout", "9223372036854775808ns"},
            "invalid value \"9223372036854775808ns\" for flag -timeout: parse error"),
      Fails({"-port", "08443"}, "invalid value \"08443\" for flag -port: parse error"),
      Fails({"-self", "server.test"}, "invalid value \"server.test\" for flag -self: not an IP address"),
      Fails({"-port", "12345678901234567890"},
            "invalid value \"12345678901234567890\" for flag -port: value out of range"),
      Fails({"-max-addrs=\t1\n"}, "invalid value \"\\t1\\n\" for flag -max-addrs: parse error"),
      Fails({"-xver", "\xff"}, "invalid value \"\\xff\" for flag -xver: parse error"),
  };
  for (const ParseCase& c : cases) Check(c);
}

TEST(ParseInteger, Grammar) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    std::string text;
    int64_t want;
  } good[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"00", 0},
      {"8443", 8443},
      {"-8443", -8443},
      {"0x20FB", 8443},
      {"0X20fb", 8443},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B1", 1},
      {"017", 15},
      {"010", 8},
      {"1_000", 1000},
      {"1_0_0_0", 1000},
      {"0_17", 15},
      {"0x_1F", 31},
      {"0b_1_0", 2},
      {"-0o_7", -7},
      {"9223372036854775807", kMax},
      {"0x7fffffffffffffff", kMax},
      {"-9223372036854775808", kMin},
      {"-0x8000000000000000", kMin},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    platform::ErrorOr<int64_t> got = ParseInteger(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  const struct {
    std::string text;
    const platform::Error& reason;
  } bad[] = {
      {"", ErrParse()},
      {"+", ErrParse()},
      {"-", ErrParse()},
      {"++1", ErrParse()},
      {"+-1", ErrParse()},
      {" 1", ErrParse()},
      {"1 ", ErrParse()},
      {"1.0", ErrParse()},
      {"1e3", ErrParse()},
      {"0x", ErrParse()},
      {"0b", ErrParse()},
      {"0o", ErrParse()},
      {"0x1p4", ErrParse()},
      {"0b2", ErrParse()},
      {"0o8", ErrParse()},
      {"08", ErrParse()},
      {"08443", ErrParse()},
      {"0xg", ErrParse()},
      {"_1", ErrParse()},
      {"1_", ErrParse()},
      {"1__0", ErrParse()},
      {"0_", ErrParse()},
      {"0x_", ErrParse()},
      {"-_1", ErrParse()},
      {"\xd9\xa1", ErrParse()},  // ARABIC-INDIC DIGIT ONE
      {"9223372036854775808", ErrRange()},
      {"-9223372036854775809", ErrRange()},
      {"12345678901234567890", ErrRange()},
      {"0x10000000000000000", ErrRange()},
      {"-18446744073709551616", ErrRange()},
      // The first fault from the left decides: overflow comes before the x.
      {"99999999999999999999x", ErrRange()},
      {"1x99999999999999999999", ErrParse()},
      {"99999999999999999999_", ErrRange()},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(platform::Quote(c.text));
    platform::ErrorOr<int64_t> got = ParseInteger(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.reason)) << got.error().message();
  }
  EXPECT_EQ(ErrParse().message(), "parse error");
  EXPECT_EQ(ErrRange().message(), "value out of range");
}

TEST(ParseBoolean, AcceptsExactlyTheTwelveSpellings) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    platform::ErrorOr<bool> got = ParseBoolean(t);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got);
  }
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    platform::ErrorOr<bool> got = ParseBoolean(f);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(*got);
  }
  for (std::string bad : {"", "yes", "no", "tRUE", "fAlse", "2", " true", "true "}) {
    SCOPED_TRACE(bad);
    platform::ErrorOr<bool> got = ParseBoolean(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrParse()));
  }
}

// The whole usage text, byte for byte.
constexpr std::string_view kWantUsage =
    "virelle-scanner 1.3.0 -- Virelle SNI feasibility scanner\n"
    "\n"
    "USAGE\n"
    "  virelle-scanner [flags] [target ...]\n"
    "\n"
    "TARGETS\n"
    "  domain          www.microsoft.com\n"
    "  domain:port     www.microsoft.com:443\n"
    "  IP              1.1.1.1\n"
    "  IP:port         1.1.1.1:8443\n"
    "  [IPv6]:port     [2606:4700::1111]:443\n"
    "  CIDR            104.16.0.0/24\n"
    "  AS number       AS64500 (its IPv4 networks, from the location database)\n"
    "\n"
    "  NOTE: Flags must come BEFORE positional targets.\n"
    "  - No targets, no flags: Starts the Interactive Wizard.\n"
    "  - No targets, with flags: Scans the built-in default candidate list.\n"
    "\n"
    "FLAGS\n"
    "  -allow-private\n"
    "    \tallow probing private/loopback addresses\n"
    "  -client string\n"
    "    \tbrowser whose offer -inspect makes: chrome | firefox | safari (default \"chrome\")\n"
    "  -concurrency int\n"
    "    \tmax parallel TLS probes (default 32)\n"
    "  -disc-timeout duration\n"
    "    \tprobe timeout for IP/CIDR discovery (default 4s)\n"
    "  -exclude string\n"
    "    \tfile of addresses and CIDR blocks never to probe, one per line (# = comment)\n"
    "  -feasible-only\n"
    "    \tprint only feasible results\n"
    "  -indent\n"
    "    \tpretty-print JSON (default true)\n"
    "  -input string\n"
    "    \tfile containing one target per line (# = comment)\n"
    "  -inspect\n"
    "    \tinspect TLS 1.3 + h2 rows: front page, handshake records, browser-like offer, latency spread\n"
    "  -locate\n"
    "    \tgive each row the network, AS and country of its address, and whether it is this server's AS\n"
    "  -location-db string\n"
    "    \tlocation database for -locate and AS targets (default: the one 'location update' keeps)\n"
    "  -max-addrs int\n"
    "    \tmax IPs enumerated per CIDR (0 = unlimited) (default 256)\n"
    "  -max-total int\n"
    "    \tmax total probe tasks (default 512)\n"
    "  -output string\n"
    "    \toutput format: table | json | jsonl | csv (default \"table\")\n"
    "  -port int\n"
    "    \tdefault port for targets without one (0 = 443)\n"
    "  -rate int\n"
    "    \tmax probes started per second, all workers together (0 = no limit)\n"
    "  -self string\n"
    "    \tthis server's public IP address (default: from its interfaces)\n"
    "  -sni string\n"
    "    \tSNI override (enables single-target verification mode)\n"
    "  -timeout duration\n"
    "    \tprobe timeout for domains (default 10s)\n"
    "  -version\n"
    "    \tprint version and exit\n"
    "  -xver int\n"
    "    \tPROXY protocol version: 0=none 1=v1 2=v2\n"
    "\n"
    "EXAMPLES\n"
    "  virelle-scanner\n"
    "  virelle-scanner --output json www.microsoft.com www.apple.com\n"
    "  virelle-scanner 104.16.0.0/24\n"
    "  virelle-scanner --sni www.microsoft.com 104.16.124.96:443\n"
    "  virelle-scanner --sni www.cloudflare.com --xver 1 1.2.3.4:443\n"
    "  virelle-scanner --output csv --feasible-only --input targets.txt\n"
    "  virelle-scanner --concurrency 64 --disc-timeout 3s 104.16.0.0/24\n"
    "  virelle-scanner --locate --inspect AS64500\n"
    "\n"
    "FEASIBILITY  (all four must hold)\n"
    "  TLS 1.3   server negotiates TLS 1.3\n"
    "  H2        ALPN result is h2\n"
    "  X25519    key exchange is X25519 or X25519MLKEM768\n"
    "  CertValid certificate chain trusted and name matches SNI\n"
    "\n"
    "NOTE: Always run on the VPS that will host the VIRELLE inbound.\n";

// The last lines name the build's TLS library and whether it offers the
// hybrid group, which depend on the build.
std::string wantUsage() {
  const scanner::TlsLibraryFacts tls = scanner::LinkedTlsLibrary();
  return std::string(kWantUsage) + "\nBUILD\n  TLS library " + tls.Version + "; X25519MLKEM768 " +
         (tls.OffersHybrid ? "offered" : "not offered (the release binary offers it)") + "\n";
}

TEST(UsageText, Golden) {
  EXPECT_TRUE(scanner::LinkedTlsLibrary().Version.starts_with("OpenSSL 3.")) << scanner::LinkedTlsLibrary().Version;
  EXPECT_EQ(UsageText(), wantUsage());
}

TEST(UsageText, TargetExamplesStartInColumn18) {
  std::string usage = UsageText();
  for (std::string_view label : {"domain ", "domain:port ", "IP ", "IP:port ", "[IPv6]:port ",
                                 "CIDR ", "AS number "}) {
    SCOPED_TRACE(label);
    size_t at = usage.find("\n  " + std::string(label));
    ASSERT_NE(at, std::string::npos);
    size_t lineStart = at + 1;
    size_t example = usage.find_first_not_of(' ', lineStart + 2 + label.size());
    EXPECT_EQ(example - lineStart, 18u);
  }
}

TEST(PrintUsage, WritesTheUsageText) {
  platform::StringWriter err;
  printUsage(err);
  EXPECT_EQ(err.str(), wantUsage());
}

}  // namespace
}  // namespace virelle::cli
