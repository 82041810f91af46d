#include "cli/internal/progress_line.h"

#include <cmath>

#include "cli/internal/messages.h"
#include "platform/base/error.h"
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

}  // namespace

std::string progressText(const scanner::ProgressInfo& p, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::string rate = "-";
  std::string left = "-";
  if (p.Probed > 0 && seconds > 0) {
    const double perSecond = static_cast<double>(p.Probed) / seconds;
    // Slow scans (silent ranges) need the tenths to show any rate at all.
    if (perSecond < 10) {
      const int64_t tenths = std::llround(perSecond * 10);
      rate = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    } else {
      rate = std::to_string(std::llround(perSecond));
    }
    left = clockText(static_cast<int64_t>(static_cast<double>(p.Total - p.Probed) / perSecond + 0.5));
  }
  return platform::Format(messages::kProgressLine, p.Probed, p.Total, p.Feasible, rate,
                          clockText(static_cast<int64_t>(seconds)), left);
}

ProgressLine::ProgressLine(platform::Writer& err, Clock::duration redrawInterval)
    : err_(err), active_(err.IsTerminal()), redrawInterval_(redrawInterval), start_(Clock::now()) {}

void ProgressLine::ShowRateLimit(int64_t perSecond) {
  std::lock_guard<std::mutex> lock(mu_);
  rateLimit_ = perSecond > 0 ? platform::Format(messages::kProgressRateLimit, perSecond) : "";
}

void ProgressLine::Update(const scanner::ProgressInfo& p) {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  // Workers report in any order: an older count never replaces a newer one.
  // The last probe always shows, so the line ends on the full count.
  if (p.Probed <= shownProbed_) return;
  if (shownProbed_ > 0 && p.Probed != p.Total && now - lastDrawn_ < redrawInterval_) return;
  lastDrawn_ = now;
  shownProbed_ = p.Probed;
  const std::string text = progressText(p, now - start_) + rateLimit_;
  const size_t columns = platform::CountRunes(text);
  // Blanks what a longer line before left behind.
  const std::string fill = columns < drawnColumns_ ? std::string(drawnColumns_ - columns, ' ') : "";
  (void)platform::WriteAll(err_, "\r" + text + fill);
  drawnColumns_ = columns;
}

void ProgressLine::Erase() {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (drawnColumns_ == 0) return;
  (void)platform::WriteAll(err_, "\r" + std::string(drawnColumns_, ' ') + "\r");
  drawnColumns_ = 0;
}

}  // namespace virelle::cli
