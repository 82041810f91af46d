#include "cli/run_modes.h"

#include <utility>

#include "cli/exclude_file.h"
#include "cli/internal/locating.h"
#include "cli/internal/messages.h"
#include "cli/internal/notices.h"
#include "cli/internal/print_results.h"
#include "cli/internal/progress_line.h"
#include "cli/internal/run_plan.h"
#include "cli/run.h"
#include "output/output.h"
#include "platform/base/format.h"
#include "scanner/target_list.h"
#include "platform/os/interfaces.h"
#include "platform/os/interrupt.h"
#include "platform/os/limits.h"
#include "platform/base/text.h"

namespace virelle::cli {

using platform::Error;

Error runModes(const Options& options, const std::vector<std::string>& positional, platform::Writer& out,
               platform::Writer& err) {
  platform::ErrorOr<RunPlan> plan = planRun(options, positional);
  if (!plan.ok()) return plan.error();
  // A list that cannot be read whole stops the run before any probe.
  std::shared_ptr<const netsafe::AddressSet> excluded;
  if (!options.exclude.empty()) {
    platform::ErrorOr<std::shared_ptr<const netsafe::AddressSet>> read = readExcludeFile(options.exclude);
    if (!read.ok()) return platform::Errorf(messages::kReadingExclude, read.error());
    excluded = std::move(read).value();
  }
  // The location database, when asked for, is read whole before any probe.
  std::vector<platform::InterfaceAddress> interfaces;
  if (options.locate && options.self.empty()) {
    // Without the interfaces this server's place is unknown, which the
    // notice says; that is no reason to stop.
    platform::ErrorOr<std::vector<platform::InterfaceAddress>> found = platform::InterfaceAddresses();
    if (found.ok()) interfaces = std::move(found).value();
  }
  platform::ErrorOr<Locating> locating = prepareLocating(options, plan->targets, interfaces);
  if (!locating.ok()) return locating.error();
  (void)platform::WriteAll(err, plan->notices);
  (void)platform::WriteAll(err, locating->notices);
  scanner::Config cfg = configFrom(options);
  cfg.Excluded = std::move(excluded);
  cfg.Locations = locating->db;
  cfg.Locate = options.locate;
  cfg.SelfAsn = locating->selfAsn;
  // A scan of a neighbourhood reaches no block in a run of consecutive
  // connections; the rows print in the same order either way.
  cfg.ShuffleRanges = true;
  // More probes in flight than open files allow would fail as "too many open
  // files" part-way through; probe fewer at once and say so.
  uint64_t openFileLimit = platform::OpenFileLimit();
  cfg.Concurrency = fitConcurrency(cfg.Concurrency, openFileLimit);
  if (cfg.Concurrency < options.concurrency) {
    (void)platform::WriteAll(err, platform::Format(messages::kConcurrencyLimited, options.concurrency,
                                                   std::to_string(openFileLimit), cfg.Concurrency));
  }
  warnAboutTrustStore(err);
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
  // A batch scan shows how far it got on a terminal, redrawn on a timer so
  // the line moves while every probe waits; a summary takes its place
  // before anything else is printed.
  ProgressLine progress(err);
  progress.ShowRateLimit(options.rate);
  batch.Watch = [&progress](const scanner::ScanSnapshot& s) { progress.Show(s); };
  batch.WatchInterval = ProgressLine::kRedrawInterval;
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
  if (!scan.ok()) {
    progress.Erase();
    return scan.error();
  }
  progress.Finish(scan->Finished, scan->Handshakes, scan->Feasible);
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
