// The status line of a batch scan on a terminal: probes finished of all,
// feasible so far, probes per second, elapsed and estimated time left, on one
// line of standard error that each update overwrites, drawn a few times per
// second at most and erased before the results are printed. Scripts and logs
// never see it: it is drawn only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "platform/base/io.h"
#include "scanner/scanner.h"

namespace virelle::cli {

// Returns the line for `p` after `elapsed`, without the carriage return:
// "  probes 120/512 · 3 feasible · 40/s · 0:03 elapsed · 0:10 left". The
// rate and the time left need a finished probe and a moment of time; until
// then they read "-".
std::string progressText(const scanner::ProgressInfo& p, std::chrono::steady_clock::duration elapsed);

class ProgressLine {
 public:
  // At most four drawings per second: enough to look alive, few enough not
  // to cost the terminal or the workers anything.
  static constexpr std::chrono::milliseconds kRedrawInterval{250};

  // Draws on `err` iff it is a terminal, at most once per `redrawInterval`;
  // otherwise does nothing at all.
  explicit ProgressLine(platform::Writer& err,
                        std::chrono::steady_clock::duration redrawInterval = kRedrawInterval);

  // Adds the rate limit to the line when `perSecond` > 0.
  void ShowRateLimit(int64_t perSecond);
  // Redraws the line for `p`, unless the last drawing is too recent. Safe
  // to call from several workers at once.
  void Update(const scanner::ProgressInfo& p);
  // Blanks the line and returns the cursor to its start, so what follows is
  // written on a clean line.
  void Erase();

 private:
  platform::Writer& err_;
  const bool active_;
  const std::chrono::steady_clock::duration redrawInterval_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point lastDrawn_{};
  size_t drawnColumns_ = 0;
  int64_t shownProbed_ = 0;
  std::string rateLimit_;  // what ShowRateLimit adds, empty for none
};

}  // namespace virelle::cli
