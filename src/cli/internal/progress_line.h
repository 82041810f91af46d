// The status line of a batch scan on a terminal: probes finished of all,
// feasible so far, probes per second, elapsed and estimated time left, on one
// line of standard error that each drawing overwrites. The scan asks for a
// drawing a few times per second whether or not a probe finished, so the
// elapsed time never stands still; when the scan ends a summary line takes
// its place. Scripts and logs never see either: they are drawn only when
// standard error is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/io.h"
#include "scanner/scanner.h"

namespace virelle::cli {

// Returns how long the probes of `s` will still take, seen at `now`: each
// probe in flight ends by its deadline, and sooner when the probes so far
// have been quicker; those not started take as long as the probes so far did
// on average, at most their timeout, `s.Concurrency` at a time. The average
// counts the time the probes in flight have spent so far, so silent
// addresses that hold every probe until its deadline are not hidden behind
// the few that were refused at once. Zero once every probe has finished;
// never zero while one is still under way. Nullopt while nothing is known.
std::optional<std::chrono::steady_clock::duration> estimateTimeLeft(const scanner::ScanSnapshot& s,
                                                                     std::chrono::steady_clock::time_point now);

// Returns the line for `s` after `elapsed`, with `left` as the time left,
// without the carriage return:
// "  probes 120/512 · 3 feasible · 40/s · 0:03 elapsed · 0:10 left". The
// rate needs a finished probe and a moment of time; until then it reads "-",
// and so does an unknown time left.
std::string progressText(const scanner::ScanSnapshot& s, std::chrono::steady_clock::duration elapsed,
                         std::optional<std::chrono::steady_clock::duration> left);

// Returns `text` cut to fewer code points than `terminalColumns` (each is
// one column in these lines), so it never wraps; unchanged when it is
// shorter or the width is unknown (0).
std::string cutToColumns(std::string text, size_t terminalColumns);

// Returns the line that stays after a scan on a terminal, with its line
// feed: "512 probes in 34 s: 48 handshakes, 3 feasible".
std::string summaryText(int64_t finished, int64_t handshakes, int64_t feasible,
                        std::chrono::steady_clock::duration elapsed);

class ProgressLine {
 public:
  // How often the scan asks for a drawing: often enough to look alive, and
  // the line changes at least once a second, with the elapsed time.
  static constexpr std::chrono::milliseconds kRedrawInterval{250};

  // Draws on `err` iff it is a terminal, timing the scan from `start`;
  // otherwise does nothing at all.
  explicit ProgressLine(platform::Writer& err,
                        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

  // Adds the rate limit to the line when `perSecond` > 0.
  void ShowRateLimit(int64_t perSecond);
  // Draws the line for `s` at `now`, unless it reads as what is shown.
  // Safe to call while another thread calls Erase.
  void Show(const scanner::ScanSnapshot& s,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Blanks the line and returns the cursor to its start, so what follows is
  // written on a clean line.
  void Erase();
  // Puts the summary line of the finished scan in place of the status line.
  void Finish(int64_t finished, int64_t handshakes, int64_t feasible,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  void eraseLocked();

  platform::Writer& err_;
  const bool active_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::string shown_;
  std::string rateLimit_;  // what ShowRateLimit adds, empty for none
};

}  // namespace virelle::cli
