// One scan session of the front end, the wizard's and the command line's
// alike: the interrupt watch and the stop context it gives the scans, the
// status line of a batch scan on a terminal, the rows gathered over the
// session's scans and their printing (table, JSON, CSV, or JSON lines
// streamed as probes finish; the feasible-only filter, "no results", the
// notices of the limits), and the line an interrupted session ends with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/print_results.h"
#include "cli/internal/progress_line.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/os/interrupt.h"
#include "scanner/scanner.h"

namespace virelle::cli {

class ScanSession {
 public:
  // A session that prints with `print` to `out`, and its notices, status
  // line and "no results" to `err`.
  ScanSession(const PrintChoices& print, platform::Writer& out, platform::Writer& err);
  ScanSession(const ScanSession&) = delete;
  ScanSession& operator=(const ScanSession&) = delete;

  // Prints with `print` from now on (a dialogue asks for them after the
  // watch is in place).
  void SetPrintChoices(const PrintChoices& print) { print_ = print; }
  // From now on the first Ctrl-C (or termination request) stops the
  // session's scans, which keep the rows found so far, and a second ends the
  // process. Without it an interrupt ends the process as the system does.
  // Where the watch cannot be installed, the scans simply cannot be stopped.
  void WatchInterrupts();
  // While true, an interrupt ends the process at once with its status (for
  // a dialogue waiting on a question); see InterruptWatch::EndAtOnce.
  void EndAtOnce(bool atOnce);
  // Draws the status line of each batch scan while it runs, when standard
  // error is a terminal, with the rate limit when `rateLimit` > 0; its
  // summary takes its place when the scan ends.
  void ShowStatusLine(int64_t rateLimit);
  // Counts `probes` as planned, for the interrupted line of a session of
  // several scans; without a plan it counts the probes of the scans made.
  void PlanProbes(int64_t probes);

  // The context the session's scans stop on.
  const platform::Context& Stop() const { return stop_; }
  // True iff an interrupt stopped one of the session's scans. One that
  // comes after the last scan, while the rows are printed, stops nothing.
  bool Stopped() const { return stopped_; }

  // Runs one batch scan of `targets` under the session: it stops with the
  // session, draws the status line when asked, streams its rows when the
  // format is JSON lines and otherwise keeps them for Finish, and keeps the
  // notices of the limits that cut it. `onProbe`, when set, is called after
  // each probe (see ScanObserver::OnProbe). Returns the scan (its rows moved
  // into the session) or its error.
  platform::ErrorOr<scanner::BatchScan> ScanBatch(const scanner::Scanner& scanner, const std::string& targets,
                                                  std::function<void(const scanner::ProgressInfo&)> onProbe = {});
  // Checks one target under the session and keeps its row, unless an
  // interrupt cut the check short (then its row would only tell of that).
  // Fails with ScanOne's error.
  platform::Error ScanOne(const scanner::Scanner& scanner, const std::string& target, const std::string& sni,
                          int proxyVersion);

  // The rows kept so far, in the order of the scans.
  const std::vector<scanner::Result>& Rows() const { return rows_; }

  // Prints the rows kept (or says "no results"), then the notices. Returns
  // the writer's error; else, when an interrupt stopped the session, the
  // "interrupted: N of M probes finished" error wrapping the interrupt's
  // sentinel; else none.
  platform::Error Finish();

 private:
  PrintChoices print_;
  platform::Writer& out_;
  platform::Writer& err_;
  std::unique_ptr<platform::InterruptWatch> watch_;
  platform::Context stop_ = platform::Context::Background();
  bool statusLine_ = false;
  int64_t rateLimit_ = 0;
  std::vector<scanner::Result> rows_;
  std::string notices_;
  bool stopped_ = false;
  int64_t planned_ = -1;
  int64_t total_ = 0;
  int64_t finished_ = 0;
  // JSON lines: whether a scan streamed its rows, the rows written as they
  // came, and the first write error.
  bool streaming_ = false;
  int64_t streamed_ = 0;
  platform::Error streamError_;
};

}  // namespace virelle::cli
