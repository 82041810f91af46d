#include "cli/internal/run_plan.h"

#include <memory>
#include <string_view>
#include <utility>

#include "cli/internal/messages.h"
#include "cli/target_file.h"
#include "netsafe/rate_limiter.h"
#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "scanner/placement.h"
#include "scanner/target_list.h"
#include "scanner/tls_library.h"

namespace virelle::cli {

using platform::Error;
using platform::Errorf;

std::vector<std::string> targetsFromArgs(const std::vector<std::string>& positional) {
  std::vector<std::string> targets;
  for (const std::string& arg : positional) {
    for (std::string& piece : scanner::SplitTargetList(arg)) targets.push_back(std::move(piece));
  }
  return targets;
}

namespace {

std::string withDefaultPort(const std::string& target, int64_t port) {
  if (target.find_first_of("/:") != std::string::npos || scanner::ParseAsTarget(target)) return target;
  return platform::Format(messages::kTargetWithPort, target, port);
}

}  // namespace

void applyDefaultPort(std::vector<std::string>& targets, int64_t port) {
  if (port == 0) return;
  for (std::string& target : targets) {
    // A file line may name several targets; each gets the port, as the same
    // text would on the command line.
    if (target.find(',') == std::string::npos) {
      target = withDefaultPort(target, port);
      continue;
    }
    std::vector<std::string> pieces = scanner::SplitTargetList(target);
    for (std::string& piece : pieces) piece = withDefaultPort(piece, port);
    target = scanner::JoinTargetList(pieces);
  }
}

RunMode chooseMode(const std::vector<std::string>& targets, const Options& options) {
  bool singleCheckAsked = !options.sni.empty() || options.xver > 0;
  // An AS target stands for ranges, which only a batch scan takes.
  if (targets.size() == 1 && options.input.empty() && singleCheckAsked && !scanner::ParseAsTarget(targets[0])) {
    return RunMode::kSingleTarget;
  }
  return RunMode::kBatch;
}

namespace {

// True iff `arg` reads like an option: one or two dashes and a letter.
bool looksLikeOption(std::string_view arg) {
  if (arg.starts_with("--")) arg.remove_prefix(2);
  else if (arg.starts_with("-")) arg.remove_prefix(1);
  else return false;
  return !arg.empty() && ((arg[0] >= 'a' && arg[0] <= 'z') || (arg[0] >= 'A' && arg[0] <= 'Z'));
}

}  // namespace

platform::ErrorOr<RunPlan> planRun(const Options& options, const std::vector<std::string>& positional) {
  RunPlan plan;
  plan.targets = targetsFromArgs(positional);
  // Options end at the first target, so a later option is a target; that is
  // rarely what was meant.
  for (size_t i = 1; i < positional.size(); ++i) {
    if (looksLikeOption(positional[i])) {
      plan.notices += platform::Format(messages::kOptionAfterTarget, positional[i]);
      break;
    }
  }
  // An empty argument (an unset shell variable, say) names nothing, and the
  // built-in candidates are public sites: say so rather than probe them
  // silently.
  if (!positional.empty() && plan.targets.empty() && options.input.empty()) {
    plan.notices += platform::Format(messages::kEmptyTargets, scanner::defaultCandidates().size());
  }
  if (!options.input.empty()) {
    // A file that fails part-way contributes nothing: the run stops here.
    ReadLinesResult file = readLines(options.input);
    if (file.err) return Errorf(messages::kReadingInput, file.err);
    if (file.lines.empty() && plan.targets.empty()) {
      const std::string name = options.input == kStandardInputPath ? "standard input" : options.input;
      plan.notices += platform::Format(messages::kEmptyInput, name, scanner::defaultCandidates().size());
    }
    for (std::string& line : file.lines) plan.targets.push_back(std::move(line));
  }
  if (!options.sni.empty() && plan.targets.size() > 1) {
    return Error::New(std::string(messages::kSNIWithSeveralTargets));
  }
  if (options.port != 0) {
    for (const std::string& target : plan.targets) {
      if (target.find('/') == std::string::npos) continue;
      plan.notices += platform::Format(messages::kPortWithRange, options.port);
      break;
    }
  }
  applyDefaultPort(plan.targets, options.port);
  plan.mode = chooseMode(plan.targets, options);
  if (plan.mode == RunMode::kBatch && options.xver > 0) {
    size_t count = scanner::SplitTargetList(scanner::JoinTargetList(plan.targets)).size();
    if (count == 0) count = scanner::defaultCandidates().size();
    plan.notices += count == 1 ? platform::Format(messages::kXverInBatchOne, count)
                               : platform::Format(messages::kXverInBatch, count);
  }
  // Accepted as given, but a probe with no time fails at once (or, where the
  // system takes a zero wait as none, waits without a deadline).
  for (auto [name, timeout] : {std::pair{"timeout", options.timeout}, std::pair{"disc-timeout", options.discTimeout}}) {
    if (timeout <= platform::Duration::zero()) {
      plan.notices += platform::Format(messages::kNoTimeLeft, name, platform::FormatDuration(timeout));
    }
  }
  return plan;
}

scanner::Config configFrom(const Options& options) {
  scanner::Config cfg;
  cfg.Concurrency = options.concurrency;
  cfg.ScanTimeout = options.timeout;
  cfg.DiscoverTimeout = options.discTimeout;
  cfg.DiscoverMaxIPs = options.maxAddrs;
  cfg.ScanMaxTotal = options.maxTotal;
  cfg.AllowPrivate = options.allowPrivate;
  cfg.Inspect = options.inspect;
  // ValidateOptions has checked the name.
  cfg.Client = scanner::BrowserProfileNamed(options.client).value_or(platform::TlsOffer::kChrome);
  cfg.UserAgent = platform::Format(messages::kUserAgent, messages::kVersion);
  // One limiter for the whole run, so the rate holds across all its scans.
  if (options.rate > 0) cfg.Limiter = std::make_shared<netsafe::RateLimiter>(options.rate);
  return cfg;
}

int64_t fitConcurrency(int64_t requested, uint64_t openFileLimit) {
  if (openFileLimit <= kFilesReserved + kFilesPerProbe) return 1;
  uint64_t fits = (openFileLimit - kFilesReserved) / kFilesPerProbe;
  return static_cast<uint64_t>(requested) > fits ? static_cast<int64_t>(fits) : requested;
}

std::string trustStoreWarnings(bool hasCertificates, const std::vector<platform::TrustVariableFault>& faults) {
  std::string lines;
  for (const platform::TrustVariableFault& f : faults) {
    std::string_view why = messages::kTrustPlaceNoCertificate;
    if (f.fault == platform::TrustPlaceFault::kMissing) why = messages::kTrustPlaceMissing;
    if (f.fault == platform::TrustPlaceFault::kUnreadable) why = messages::kTrustPlaceUnreadable;
    lines += platform::Format(messages::kTrustVariableFault, f.variable, f.value, why);
  }
  // The advice to set SSL_CERT_FILE is for a system whose own places are
  // empty; a variable already set has its own line above.
  if (!hasCertificates && faults.empty()) lines += messages::kNoTrustAnchors;
  return lines;
}

void warnAboutTrustStore(platform::Writer& err) {
  (void)platform::WriteAll(err,
                           trustStoreWarnings(platform::TrustStoreHasCertificates(), platform::TrustStoreFaults()));
}

}  // namespace virelle::cli
