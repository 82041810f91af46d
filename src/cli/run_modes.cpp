#include "cli/run_modes.h"

#include <utility>

#include "cli/exclude_file.h"
#include "cli/internal/locating.h"
#include "cli/internal/messages.h"
#include "cli/internal/print_results.h"
#include "cli/internal/run_plan.h"
#include "cli/internal/scan_session.h"
#include "platform/base/format.h"
#include "platform/os/interfaces.h"
#include "platform/os/limits.h"
#include "scanner/target_list.h"
#include "scanner/tls_library.h"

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
  writeNotices(err, plan->notices);
  if (options.inspect) {
    const scanner::TlsLibraryFacts tls = scanner::LinkedTlsLibrary();
    if (!tls.OffersHybrid) writeNotices(err, platform::Format(messages::kInspectWithoutHybrid, tls.Version));
  }
  writeNotices(err, locating->notices);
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

  ScanSession session(printChoicesFrom(options), out, err);
  if (plan->mode == RunMode::kSingleTarget) {
    if (Error e = session.ScanOne(scanner, plan->targets.front(), options.sni, static_cast<int>(options.xver))) {
      return e;
    }
    return session.Finish();
  }
  // With no entry at all the batch scan takes its built-in candidates.
  // Ctrl-C keeps what was found; a batch scan shows how far it got on a
  // terminal.
  session.WatchInterrupts();
  session.ShowStatusLine(options.rate);
  platform::ErrorOr<scanner::BatchScan> scan = session.ScanBatch(scanner, scanner::JoinTargetList(plan->targets));
  if (!scan.ok()) return scan.error();
  return session.Finish();
}

}  // namespace virelle::cli
