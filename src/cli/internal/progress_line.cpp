#include "cli/internal/progress_line.h"

#include <algorithm>
#include <cmath>

#include "cli/internal/messages.h"
#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/base/text.h"

namespace virelle::cli {

namespace {

using Clock = std::chrono::steady_clock;

// "0:07", "12:34", "1:02:03".
std::string clockText(int64_t seconds) {
  const int64_t h = seconds / 3600;
  const int64_t m = seconds / 60 % 60;
  const int64_t s = seconds % 60;
  auto two = [](int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return h > 0 ? std::to_string(h) + ":" + two(m) + ":" + two(s) : std::to_string(m) + ":" + two(s);
}

// "34 s", "2 min 5 s", "1 h 2 min".
std::string spanText(int64_t seconds) {
  if (seconds < 60) return platform::Format(messages::kSpanSeconds, seconds);
  if (seconds < 3600) return platform::Format(messages::kSpanMinutes, seconds / 60, seconds % 60);
  return platform::Format(messages::kSpanHours, seconds / 3600, seconds / 60 % 60);
}

// Whole seconds, rounded up: a time left shows as 0:00 only once it is gone.
int64_t secondsUp(Clock::duration d) { return std::chrono::ceil<std::chrono::seconds>(d).count(); }

}  // namespace

std::string cutToColumns(std::string text, size_t terminalColumns) {
  if (terminalColumns == 0 || platform::CountRunes(text) < terminalColumns) return text;
  // One column stays free: writing into the last one leaves the cursor on
  // the edge, where some terminals wrap at once.
  size_t pos = 0;
  for (size_t kept = 0; kept + 1 < terminalColumns && pos < text.size(); ++kept) {
    pos += platform::DecodeRune(text, pos).size;
  }
  text.resize(pos);
  return text;
}

std::optional<Clock::duration> estimateTimeLeft(const scanner::ScanSnapshot& s, Clock::time_point now) {
  using Duration = Clock::duration;
  if (s.Finished >= s.Total) return Duration::zero();
  const int64_t flying = static_cast<int64_t>(s.InFlight.size());
  const int64_t notStarted = std::max<int64_t>(0, s.Total - s.Finished - flying);
  if (s.Finished == 0 && flying == 0) return std::nullopt;
  Duration busy = std::chrono::duration_cast<Duration>(s.FinishedTime);
  for (const scanner::ProbeUnderWay& p : s.InFlight) busy += std::max(Duration::zero(), now - p.Started);
  // The mean duration of a probe, with those in flight counted as lasting at
  // least as long as they have so far; none finished yet, they may take all
  // their time.
  const Duration timeout = std::chrono::duration_cast<Duration>(s.NextTimeout);
  const Duration mean = s.Finished > 0 ? busy / s.Finished : timeout;
  Duration latest = Duration::zero();
  Duration earliest = Duration::max();
  Duration inFlightWork = Duration::zero();
  for (const scanner::ProbeUnderWay& p : s.InFlight) {
    // Still running now, it takes about as long again as a mean probe, but
    // ends by its deadline.
    const Duration left = std::max(Duration::zero(), std::min(mean, p.Deadline - now));
    latest = std::max(latest, left);
    earliest = std::min(earliest, left);
    inFlightWork += left;
  }
  if (flying == 0) earliest = Duration::zero();
  const Duration perProbe = timeout > Duration::zero() ? std::min(mean, timeout) : mean;
  const int64_t slots = std::max<int64_t>(1, std::min(s.Concurrency, s.Total - s.Finished));
  Duration left = std::max(latest, (inFlightWork + perProbe * notStarted) / slots);
  if (notStarted > 0) left = std::max(left, earliest + perProbe);
  // A probe still waits: never "0:00 left".
  return std::max(left, Duration(std::chrono::seconds(1)));
}

std::string progressText(const scanner::ScanSnapshot& s, Clock::duration elapsed,
                         std::optional<Clock::duration> left) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::string rate = "-";
  if (s.Finished > 0 && seconds > 0) {
    const double perSecond = static_cast<double>(s.Finished) / seconds;
    // Slow scans (silent ranges) need the tenths to show any rate at all.
    if (perSecond < 10) {
      const int64_t tenths = std::llround(perSecond * 10);
      rate = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    } else {
      rate = std::to_string(std::llround(perSecond));
    }
  }
  const std::string leftText = left ? clockText(secondsUp(*left)) : "-";
  return platform::Format(messages::kProgressLine, s.Finished, s.Total, s.Feasible, rate,
                          clockText(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()), leftText);
}

std::string summaryText(int64_t finished, int64_t handshakes, int64_t feasible, Clock::duration elapsed) {
  return platform::Format(messages::kScanSummary, finished,
                          finished == 1 ? messages::kProbeWord : messages::kProbesWord,
                          spanText(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()), handshakes,
                          handshakes == 1 ? messages::kHandshakeWord : messages::kHandshakesWord, feasible);
}

ProgressLine::ProgressLine(platform::Writer& err, Clock::time_point start)
    : err_(err), active_(err.IsTerminal()), start_(start) {}

void ProgressLine::ShowRateLimit(int64_t perSecond) {
  std::lock_guard<std::mutex> lock(mu_);
  rateLimit_ = perSecond > 0 ? platform::Format(messages::kProgressRateLimit, perSecond) : "";
}

void ProgressLine::Show(const scanner::ScanSnapshot& s, Clock::time_point now) {
  if (!active_) return;
  std::string text = progressText(s, now - start_, estimateTimeLeft(s, now));
  if (s.ToInspect > 0) text += platform::Format(messages::kProgressInspecting, s.Inspected, s.ToInspect);
  std::lock_guard<std::mutex> lock(mu_);
  text += rateLimit_;
  // A line as wide as the terminal or wider would wrap, and every redraw
  // would leave a copy above; the width is read each time, so a resized
  // window is followed.
  text = cutToColumns(text, err_.TerminalColumns());
  if (text == shown_) return;
  const size_t columns = platform::CountRunes(text);
  const size_t shownColumns = platform::CountRunes(shown_);
  // Blanks what a longer line before left behind.
  const std::string fill = columns < shownColumns ? std::string(shownColumns - columns, ' ') : "";
  (void)platform::WriteAll(err_, "\r" + text + fill);
  shown_ = text;
}

void ProgressLine::eraseLocked() {
  if (shown_.empty()) return;
  (void)platform::WriteAll(err_, "\r" + std::string(platform::CountRunes(shown_), ' ') + "\r");
  shown_.clear();
}

void ProgressLine::Erase() {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(mu_);
  eraseLocked();
}

void ProgressLine::Finish(int64_t finished, int64_t handshakes, int64_t feasible, Clock::time_point now) {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(mu_);
  eraseLocked();
  (void)platform::WriteAll(err_, summaryText(finished, handshakes, feasible, now - start_));
}

}  // namespace virelle::cli
