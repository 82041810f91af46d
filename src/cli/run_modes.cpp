#include "cli/run_modes.h"

#include <utility>

#include "cli/internal/messages.h"
#include "cli/internal/notices.h"
#include "cli/internal/print_results.h"
#include "cli/internal/progress_line.h"
#include "cli/internal/run_plan.h"
#include "cli/run.h"
#include "cli/target_file.h"
#include "output/output.h"
#include "scanner/batch.h"
#include "platform/os/interrupt.h"
#include "platform/os/limits.h"
#include "platform/base/text.h"
#include "platform/library/tls.h"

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

void applyDefaultPort(std::vector<std::string>& targets, int64_t port) {
  if (port == 0) return;
  for (std::string& target : targets) {
    if (target.find_first_of("/:") == std::string::npos) {
      target = platform::Format(messages::kTargetWithPort, target, port);
    }
  }
}

RunMode chooseMode(const std::vector<std::string>& targets, const Options& options) {
  bool singleCheckAsked = !options.sni.empty() || options.xver > 0;
  if (targets.size() == 1 && options.input.empty() && singleCheckAsked) return RunMode::kSingleTarget;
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
  return cfg;
}

int64_t fitConcurrency(int64_t requested, uint64_t openFileLimit) {
  if (openFileLimit <= kFilesReserved + kFilesPerProbe) return 1;
  uint64_t fits = (openFileLimit - kFilesReserved) / kFilesPerProbe;
  return static_cast<uint64_t>(requested) > fits ? static_cast<int64_t>(fits) : requested;
}

void warnWithoutTrustAnchors(platform::Writer& err) {
  if (!platform::TrustStoreHasCertificates()) (void)platform::WriteAll(err, messages::kNoTrustAnchors);
}

Error runModes(const Options& options, const std::vector<std::string>& positional, platform::Writer& out,
               platform::Writer& err) {
  platform::ErrorOr<RunPlan> plan = planRun(options, positional);
  if (!plan.ok()) return plan.error();
  (void)platform::WriteAll(err, plan->notices);
  scanner::Config cfg = configFrom(options);
  // More probes in flight than open files allow would fail as "too many open
  // files" part-way through; probe fewer at once and say so.
  uint64_t openFileLimit = platform::OpenFileLimit();
  cfg.Concurrency = fitConcurrency(cfg.Concurrency, openFileLimit);
  if (cfg.Concurrency < options.concurrency) {
    (void)platform::WriteAll(err, platform::Format(messages::kConcurrencyLimited, options.concurrency,
                                                   std::to_string(openFileLimit), cfg.Concurrency));
  }
  warnWithoutTrustAnchors(err);
  // A batch scan shows how far it got on a terminal; the line is gone
  // before anything else is printed.
  ProgressLine progress(err);
  if (plan->mode == RunMode::kBatch) {
    cfg.ProgressFunc = [&progress](const scanner::ProgressInfo& p) { progress.Update(p); };
  }
  scanner::Scanner scanner = scanner::New(std::move(cfg));

  if (plan->mode == RunMode::kSingleTarget) {
    platform::ErrorOr<scanner::Result> one =
        scanner.ScanOne(plan->targets.front(), options.sni, static_cast<int>(options.xver));
    if (!one.ok()) return one.error();
    return printResults({std::move(one).value()}, printChoicesFrom(options), "", out, err);
  }
  // With no entry at all the batch scan takes its built-in candidates.
  // Ctrl-C keeps what was found: the first interrupt stops the scan, whose
  // finished rows are printed as usual; a second ends the process. The watch
  // lasts until the rows are out. Without it the scan simply cannot be
  // stopped early.
  platform::ErrorOr<std::unique_ptr<platform::InterruptWatch>> watch = platform::InterruptWatch::Install();
  scanner::BatchOptions batch;
  if (watch.ok()) batch.Stop = platform::Context::Background().WithWakeup((*watch)->wakeup());
  // JSON lines go out as each probe finishes, unsorted and not collapsed,
  // so nothing waits for the end and no row is kept.
  const bool streaming = options.format == OutputFormat::kJSONLines;
  int64_t streamed = 0;
  Error streamError;
  if (streaming) {
    batch.KeepRows = false;
    batch.OnRow = [&](const scanner::Result& row) {
      if (streamError || (options.feasibleOnly && !row.Feasible)) return;
      progress.Erase();
      streamError = output::WriteJSONLine(out, row);
      ++streamed;
    };
  }
  platform::ErrorOr<scanner::BatchScan> scan = scanner.ScanBatch(scanner::JoinTargetList(plan->targets), batch);
  progress.Erase();
  if (!scan.ok()) return scan.error();
  const std::string notices = limitNotices(scan->Cuts, options.maxAddrs, options.maxTotal);
  Error printed;
  if (streaming) {
    printed = streamError;
    if (!printed && streamed == 0) (void)platform::WriteAll(err, messages::kNoResults);
    (void)platform::WriteAll(err, notices);
  } else {
    printed = printResults(std::move(scan->Rows), printChoicesFrom(options), notices, out, err);
  }
  if (printed || !scan->Stopped) return printed;
  const int status = watch.ok() ? (*watch)->ExitStatus() : 0;
  return Error::Wrapping(platform::Format(messages::kInterrupted, scan->Finished, scan->Total),
                         {status == kExitTerminated ? ErrInterruptedByTermination() : ErrInterruptedByUser()});
}

}  // namespace virelle::cli
