// The steps of a command-line run around the scan itself: assembling the
// target list, the rules checked before any network activity, the choice
// between the single-target check and the batch scan, and the scan
// configuration. None of them touches the network, so each can be tested on
// its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/library/trust_store.h"
#include "scanner/scanner.h"

namespace virelle::cli {

// Which scan a run makes.
enum class RunMode {
  kSingleTarget,  // ScanOne of the one entry with the SNI override and PROXY version
  kBatch,         // ScanBatch of all entries joined with ","
};

// What a run scans: the target entries in order and the mode.
struct RunPlan {
  std::vector<std::string> targets;
  RunMode mode = RunMode::kBatch;
  // Lines for standard error before the scan: a warning for an option
  // written after the first target, notices for empty targets (an empty
  // argument, an -input that held no target), for -port given with a range
  // and for -xver in a batch scan, and a warning for a timeout of zero or
  // less.
  std::string notices;
};

// Returns the targets named by the positional arguments: each argument split
// at every ",", each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> targetsFromArgs(const std::vector<std::string>& positional);

// Appends ":port" to every target that holds neither "/" nor ":" and is no
// AS target, so ranges, AS targets, targets with a port and IPv6 literals
// stay as they are. An entry of several comma-separated targets (a file
// line) gives each its port. A port of 0 changes
// nothing; no other value is checked here.
void applyDefaultPort(std::vector<std::string>& targets, int64_t port);

// Returns kSingleTarget iff there is exactly one entry, not an AS target, no
// target file, and an SNI override or a PROXY version above 0; kBatch
// otherwise.
RunMode chooseMode(const std::vector<std::string>& targets, const Options& options);

// Assembles the target list from the positional arguments and then the
// target file, checks the SNI rule, applies the default port and chooses the
// mode, and collects the notices about how the targets were read. Fails with "reading --input: %w" (no entry of a failed file is kept)
// or with the SNI rule's message.
platform::ErrorOr<RunPlan> planRun(const Options& options, const std::vector<std::string>& positional);

// Returns the scan configuration the options describe, without a progress
// callback. The wizard's is the one of DefaultOptions().
scanner::Config configFrom(const Options& options);

// Open files one probe may hold at once: its connection and the resolver's
// sockets, with room to spare.
inline constexpr uint64_t kFilesPerProbe = 4;
// Open files kept for everything but the probes (standard streams, the
// target file, the trust store).
inline constexpr uint64_t kFilesReserved = 64;

// Returns the largest number of probes in flight, at most `requested`, whose
// sockets fit in `openFileLimit`; at least 1.
int64_t fitConcurrency(int64_t requested, uint64_t openFileLimit);

// Returns the warnings about the trust store: one line for each trust
// variable that was set but added no certificate, naming it, its value and
// why; and, when no variable was at fault but the store holds no certificate
// at all, the advice to set SSL_CERT_FILE. Empty when all is well.
std::string trustStoreWarnings(bool hasCertificates, const std::vector<platform::TrustVariableFault>& faults);

// Writes the trust store's warnings to `err`. Called once per run, just
// before its scan starts, so runs that probe nothing (-version, a command
// line that does not parse) stay quiet. Like the other notices it is best
// effort.
void warnAboutTrustStore(platform::Writer& err);

}  // namespace virelle::cli
