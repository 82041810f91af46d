#include "cli/internal/scan_session.h"

#include <utility>

#include "cli/exit_status.h"
#include "cli/internal/messages.h"
#include "cli/internal/notices.h"
#include "output/output.h"
#include "platform/base/format.h"

namespace virelle::cli {

using platform::Error;

ScanSession::ScanSession(const PrintChoices& print, platform::Writer& out, platform::Writer& err)
    : print_(print), out_(out), err_(err) {}

void ScanSession::WatchInterrupts() {
  if (watch_) return;
  platform::ErrorOr<std::unique_ptr<platform::InterruptWatch>> watch = platform::InterruptWatch::Install();
  if (!watch.ok()) return;
  watch_ = std::move(watch).value();
  stop_ = platform::Context::Background().WithWakeup(watch_->wakeup());
}

void ScanSession::EndAtOnce(bool atOnce) {
  if (watch_) watch_->EndAtOnce(atOnce);
}

void ScanSession::ShowStatusLine(int64_t rateLimit) {
  statusLine_ = true;
  rateLimit_ = rateLimit;
}

void ScanSession::PlanProbes(int64_t probes) { planned_ = (planned_ < 0 ? 0 : planned_) + probes; }

platform::ErrorOr<scanner::BatchScan> ScanSession::ScanBatch(
    const scanner::Scanner& scanner, const std::string& targets,
    std::function<void(const scanner::ProgressInfo&)> onProbe) {
  scanner::BatchOptions batch;
  batch.Stop = stop_;
  batch.Observer.OnProbe = std::move(onProbe);
  // The status line is timed from the scan's start, redrawn on a timer so it
  // moves while every probe waits.
  std::unique_ptr<ProgressLine> status;
  if (statusLine_) {
    status = std::make_unique<ProgressLine>(err_);
    status->ShowRateLimit(rateLimit_);
    batch.Observer.OnTick = [&status](const scanner::ScanSnapshot& s) { status->Show(s); };
    batch.Observer.TickInterval = ProgressLine::kRedrawInterval;
  }
  // JSON lines go out as each probe finishes, unsorted and not collapsed,
  // so nothing waits for the end and no row is kept.
  if (print_.format == OutputFormat::kJSONLines) {
    streaming_ = true;
    batch.KeepRows = false;
    batch.Observer.OnRow = [this, &status](const scanner::Result& row) {
      if (streamError_ || (print_.feasibleOnly && !row.Feasible)) return;
      if (status) status->Erase();
      streamError_ = output::WriteJSONLine(out_, row);
      ++streamed_;
    };
  }
  platform::ErrorOr<scanner::BatchScan> scan = scanner.ScanBatch(targets, batch);
  if (!scan.ok()) {
    if (status) status->Erase();
    return scan.error();
  }
  if (status) status->Finish(scan->Finished, scan->Handshakes, scan->Feasible);
  notices_ += limitNotices(scan->Cuts, scanner.cfg.DiscoverMaxIPs, scanner.cfg.ScanMaxTotal);
  total_ += scan->Total;
  finished_ += scan->Finished;
  stopped_ = stopped_ || scan->Stopped;
  rows_.insert(rows_.end(), std::make_move_iterator(scan->Rows.begin()), std::make_move_iterator(scan->Rows.end()));
  scan->Rows.clear();
  return scan;
}

Error ScanSession::ScanOne(const scanner::Scanner& scanner, const std::string& target, const std::string& sni,
                           int proxyVersion) {
  platform::ErrorOr<scanner::Result> result = scanner.ScanOne(target, sni, proxyVersion, stop_);
  if (!result.ok()) return result.error();
  ++total_;
  if (!stop_.err().ok()) {
    stopped_ = true;
    return Error();
  }
  ++finished_;
  rows_.push_back(std::move(result).value());
  return Error();
}

Error ScanSession::Finish() {
  Error printed;
  if (streaming_) {
    printed = streamError_;
    if (!printed && streamed_ == 0) (void)platform::WriteAll(err_, messages::kNoResults);
    writeNotices(err_, notices_);
  } else {
    printed = printResults(std::move(rows_), print_, notices_, out_, err_);
  }
  rows_.clear();
  if (printed || !Stopped()) return printed;
  const int status = watch_ ? watch_->ExitStatus() : 0;
  return Error::Wrapping(platform::Format(messages::kInterrupted, finished_, planned_ < 0 ? total_ : planned_),
                         {status == kExitTerminated ? ErrInterruptedByTermination() : ErrInterruptedByUser()});
}

}  // namespace virelle::cli
