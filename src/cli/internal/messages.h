// Every text the command line prints of its own: the program version, the
// formats of option errors, of validation errors and of the lines the entry
// point writes. Kept together so that tests can check each one.
#pragma once

#include <string_view>

namespace virelle::cli::messages {

// The program version: the project's VERSION in the top CMakeLists.txt.
inline constexpr std::string_view kVersion = VIRELLE_VERSION;
// The line -version prints, with the version.
inline constexpr std::string_view kVersionLine = "virelle-scanner %s\n";
// The user-agent of the one request -inspect sends to a site, with the version.
inline constexpr std::string_view kUserAgent = "virelle-scanner/%s";
// How the entry point reports an error returned by a run, with its text.
inline constexpr std::string_view kErrorLine = "error: %v\n";
// The error line when memory ran out outside a scan.
inline constexpr std::string_view kOutOfMemoryLine = "error: out of memory\n";

// Option errors, each printed on its own line before the usage text.
inline constexpr std::string_view kBadFlagSyntax = "bad flag syntax: %s";
inline constexpr std::string_view kFlagNotDefined = "flag provided but not defined: -%s";
inline constexpr std::string_view kFlagNeedsArgument = "flag needs an argument: -%s";
inline constexpr std::string_view kInvalidBoolean = "invalid boolean value %q for -%s: %v";
inline constexpr std::string_view kInvalidValue = "invalid value %q for flag -%s: %v";
// The reasons a value does not convert.
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kNotAnAddress = "not an IP address";
inline constexpr std::string_view kValueOutOfRange = "value out of range";

// Checks of the option values after parsing, in the order they are made.
inline constexpr std::string_view kInvalidConcurrency = "invalid concurrency: %d (must be >= 1)";
inline constexpr std::string_view kInvalidMaxAddrs = "invalid max-addrs: %d (must be >= 0)";
inline constexpr std::string_view kInvalidMaxTotal = "invalid max-total: %d (must be >= 1)";
inline constexpr std::string_view kInvalidXver = "invalid xver: %d (must be 0, 1, or 2)";
inline constexpr std::string_view kInvalidRate = "invalid rate: %d (must be >= 0)";
inline constexpr std::string_view kBothReadStandardInput =
    "-input - and -exclude - cannot both read standard input";
inline constexpr std::string_view kInvalidOutput =
    "invalid output format: %q (must be table, json, jsonl, or csv)";
inline constexpr std::string_view kInvalidClient = "invalid client: %q (must be chrome, firefox, or safari)";

// The run modes: a target file that cannot be read, an SNI override with
// more than one target, a target given the default port, and the notice for
// an empty result list.
inline constexpr std::string_view kReadingInput = "reading --input: %w";
inline constexpr std::string_view kReadingExclude = "reading --exclude: %w";
// An -exclude line that is neither an address nor a CIDR block.
inline constexpr std::string_view kBadExcludeLine = "line %d of %s: %w";
// After a batch scan: the range addresses -exclude left out.
inline constexpr std::string_view kExcludedSkipped = "notice: -exclude skipped %d addresses of the ranges\n";
// The status line's part for -rate, after the probes per second.
inline constexpr std::string_view kProgressRateLimit = " · limit %d/s";
// The status line's part for the inspection's phase of further handshakes:
// rows inspected of all.
inline constexpr std::string_view kProgressInspecting = " · inspecting %d/%d";
// The notice when the open-file limit holds fewer probes than -concurrency asks.
inline constexpr std::string_view kConcurrencyLimited =
    "notice: -concurrency %d needs more open files than the limit of %s allows; probing %d at a time\n";
inline constexpr std::string_view kSNIWithSeveralTargets = "--sni can only be used with a single target";
inline constexpr std::string_view kTargetWithPort = "%s:%d";
inline constexpr std::string_view kNoResults = "no results\n";
// After the table of an -inspect run, on a terminal: the first feasible
// inspected row of the ranking, where it was reached, what it stands out for
// and its median handshake; or that every such row has a note that breaks.
inline constexpr std::string_view kBestPick = "best pick: %s, %s, median %s ms\n";
inline constexpr std::string_view kBestPickPlace = "%s (%s)";
inline constexpr std::string_view kBestPickNoNotes = "no notes";
inline constexpr std::string_view kBestPickStandsOut = "stands out for %s";
inline constexpr std::string_view kNoPickFreeOfBreaks =
    "no best pick: every feasible site inspected has a note that breaks (the first, %s, has %s)\n";
// After a batch scan, one notice per limit that cut its work: -max-addrs for
// one range or for several, then -max-total with what it left out (a range
// cut part-way, the targets never examined, or both, joined).
inline constexpr std::string_view kMaxAddrsCutOne =
    "notice: -max-addrs %d took %d of the %s addresses of %s (use -max-addrs 0 for all)\n";
inline constexpr std::string_view kMaxAddrsCutMany =
    "notice: -max-addrs %d took %d addresses from each of %d ranges, the first is %s with %s "
    "(use -max-addrs 0 for all)\n";
inline constexpr std::string_view kMaxTotalReached =
    "notice: -max-total %d reached: %s (use a larger -max-total to probe them)\n";
inline constexpr std::string_view kMaxTotalRangePart = "only %d of the %s addresses of %s were probed";
inline constexpr std::string_view kMaxTotalPartJoin = ", and ";
inline constexpr std::string_view kMaxTotalOneTarget = "1 target was not probed: %s";
inline constexpr std::string_view kMaxTotalTargets = "%d targets were not probed, the first is %s";
// Before a scan: an argument after the first target that reads like an
// option (it is a target), an -input that held no target (so the built-in
// candidates are probed), and -port given together with a range.
inline constexpr std::string_view kOptionAfterTarget =
    "warning: %q comes after the first target, so it is read as a target, not as an option; "
    "put options before the targets\n";
inline constexpr std::string_view kEmptyInput =
    "notice: %s holds no target; probing the %d built-in candidates instead\n";
inline constexpr std::string_view kEmptyTargets =
    "notice: the targets given are empty; probing the %d built-in candidates\n";
// -xver in a batch scan, which sends no PROXY header: the targets it covers.
inline constexpr std::string_view kXverInBatch =
    "notice: -xver applies to a single-target check only; no PROXY header is sent to the %d targets of this "
    "batch scan\n";
inline constexpr std::string_view kXverInBatchOne =
    "notice: -xver applies to a single-target check only; no PROXY header is sent to the %d target of this "
    "batch scan\n";
// A timeout option of zero or less, named with its value.
inline constexpr std::string_view kNoTimeLeft = "warning: -%s %s leaves a probe no time; probes may fail at once\n";
inline constexpr std::string_view kPortWithRange =
    "notice: -port %d applies to targets without a port; ranges are always probed on port 443\n";
// With -inspect on a build whose TLS library cannot offer the hybrid group:
// the library's name and version.
inline constexpr std::string_view kInspectWithoutHybrid =
    "notice: this build's TLS library (%s) cannot offer X25519MLKEM768; the browser-like group is unknown "
    "(use the release binary)\n";
// The usage text's last lines: the build's TLS library and whether the
// probes offer the hybrid group.
inline constexpr std::string_view kUsageBuild = "\nBUILD\n  TLS library %s; X25519MLKEM768 %s\n";
inline constexpr std::string_view kHybridOffered = "offered";
inline constexpr std::string_view kHybridNotOffered = "not offered (the release binary offers it)";
// Where the site sits: no database where one is looked for, one that
// cannot be read (its path and why), a build without the library (with
// -locate or the AS target), this server's place before the scan (address,
// AS, its name, country) or that its address is unknown, and what an AS
// target gave (the AS, its IPv4 networks, their addresses, those probed).
inline constexpr std::string_view kNoLocationDb =
    "-locate: no location database found; install one (README: Where the site sits) or give -location-db";
inline constexpr std::string_view kLocationDbUnreadable = "-locate: location database %w";
inline constexpr std::string_view kLocationNotBuilt = "%s: not available in this build";
inline constexpr std::string_view kThisServer = "notice: this server: %s, %s\n";
inline constexpr std::string_view kThisServerUnknownAs =
    "notice: this server: %s, which the location database places in no AS\n";
inline constexpr std::string_view kSelfUnknown = "notice: this server's public address is unknown; give it with -self\n";
inline constexpr std::string_view kAsTargetNetworks =
    "notice: %s: %d IPv4 %s with %s addresses in the location database; %d of them to probe\n";
inline constexpr std::string_view kAsTargetNetworksLeft =
    "notice: %s: -max-total reached before %d of its IPv4 networks\n";
inline constexpr std::string_view kAsTargetIPv6 =
    "notice: %s: %d IPv6 %s not scanned (an AS's IPv6 space is too large to walk), the first is %s\n";
inline constexpr std::string_view kNetworkWord = "network";
inline constexpr std::string_view kNetworksWord = "networks";
// What an interrupted batch scan says after printing the rows it found.
inline constexpr std::string_view kInterrupted = "interrupted: %d of %d probes finished";
// The status line of a batch scan on a terminal: finished and all probes,
// feasible so far, probes per second, elapsed and estimated time left.
inline constexpr std::string_view kProgressLine = "  probes %d/%d · %d feasible · %s/s · %s elapsed · %s left";
// The line that takes the status line's place when a batch scan on a
// terminal ends: probes finished, how long the scan took, handshakes and
// feasible rows among them; the words agree with their counts.
inline constexpr std::string_view kScanSummary = "%d %s in %s: %d %s, %d feasible\n";
inline constexpr std::string_view kProbeWord = "probe";
inline constexpr std::string_view kProbesWord = "probes";
inline constexpr std::string_view kHandshakeWord = "handshake";
inline constexpr std::string_view kHandshakesWord = "handshakes";
inline constexpr std::string_view kSpanSeconds = "%d s";
inline constexpr std::string_view kSpanMinutes = "%d min %d s";
inline constexpr std::string_view kSpanHours = "%d h %d min";
// The warning before a scan when no place of the trust store held a
// certificate, so every chain will fail verification.
inline constexpr std::string_view kNoTrustAnchors =
    "warning: no trusted root certificates found; set SSL_CERT_FILE\n";
// The warning before a scan for a trust variable that is set but added no
// certificate: the variable, its value and why, from the three below.
inline constexpr std::string_view kTrustVariableFault =
    "warning: %s is set to %q, which %s; no trusted root certificate comes from it\n";
inline constexpr std::string_view kTrustPlaceMissing = "does not exist";
inline constexpr std::string_view kTrustPlaceUnreadable = "cannot be read";
inline constexpr std::string_view kTrustPlaceNoCertificate = "holds no certificate";

}  // namespace virelle::cli::messages

// The wizard's dialogue.
namespace virelle::cli::messages::wizard {
inline constexpr std::string_view kRule = "======================================================";
inline constexpr std::string_view kTitle = " virelle-scanner - Interactive Wizard";
inline constexpr std::string_view kQuitHint = " (Type 'q' or 'quit' at any prompt to exit)";
inline constexpr std::string_view kAdvancedHint = " (Advanced options: run 'virelle-scanner --help')";
// The example name in the first question; only printed, never contacted.
inline constexpr std::string_view kExampleDomain = "www.microsoft.com";
inline constexpr std::string_view kAskTargets =
    "\n1. Enter target(s) to scan (e.g., %s, 1.1.1.0/24)\n"
    "   [Press Enter to use built-in default candidates]: ";
inline constexpr std::string_view kRangeWarning = "   ⚠  %v\n";
inline constexpr std::string_view kRangeHint =
    "   Please enter a more specific range, e.g. 1.1.1.0/19 ~ 1.1.1.0/32.\n";
inline constexpr std::string_view kAskFilter =
    "\n2. Filter output to show ONLY feasible targets? (Y/n) [Default: Y]: ";
inline constexpr std::string_view kInvalidFilter =
    "   Invalid input. Please enter 'y', 'n', or press Enter for default.\n";
inline constexpr std::string_view kAskFormat =
    "\n3. Select output format:\n   1) Table (Default)\n   2) JSON\n   3) CSV\n   Choice (1/2/3): ";
inline constexpr std::string_view kInvalidFormat =
    "   Invalid input. Please enter '1', '2', '3', or press Enter for default.\n";
inline constexpr std::string_view kStarting =
    "\nStarting scan...\n======================================================\n";
inline constexpr std::string_view kRangeSummary = "  %s  →  %d /24 subnet(s), %d IPs to probe\n";
// An IPv6 range is one block; the second form when the scan's limits take
// only its first addresses (2^%d of them in all).
inline constexpr std::string_view kWholeRangeSummary = "  %s  →  1 block, %d IPs to probe\n";
inline constexpr std::string_view kWholeRangePartSummary = "  %s  →  1 block, %d IPs to probe (the first of 2^%d)\n";
inline constexpr std::string_view kProgress = "  [%d/%d] Scanning %s | %d/%d IPs | %d feasible";
inline constexpr std::string_view kBlockDone = "  [%d/%d] ✓ %s  —  %d feasible";
inline constexpr std::string_view kUserQuit = "user quit";
inline constexpr std::string_view kInputAborted = "input aborted (EOF)";
}  // namespace virelle::cli::messages::wizard
