// The status line of a batch scan on a terminal: its text, its estimate of
// the time left, the summary that replaces it, its erasure, and silence
// anywhere but on a terminal.
#include "cli/internal/progress_line.h"

#include <gtest/gtest.h>

#include "platform/base/text.h"

namespace virelle::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

scanner::ScanSnapshot counts(int64_t finished, int64_t total, int64_t feasible) {
  scanner::ScanSnapshot s;
  s.Finished = finished;
  s.Total = total;
  s.Feasible = feasible;
  return s;
}

TEST(ProgressText, Table) {
  struct Case {
    scanner::ScanSnapshot s;
    Clock::duration elapsed;
    std::optional<Clock::duration> left;
    std::string want;
  };
  const Case cases[] = {
      {counts(120, 512, 3), 3s, 10s, "  probes 120/512 · 3 feasible · 40/s · 0:03 elapsed · 0:10 left"},
      {counts(0, 512, 0), 0s, std::nullopt, "  probes 0/512 · 0 feasible · -/s · 0:00 elapsed · - left"},
      {counts(1, 8192, 0), 4s, 32764s, "  probes 1/8192 · 0 feasible · 0.3/s · 0:04 elapsed · 9:06:04 left"},
      {counts(8192, 8192, 17), 754s, 0s, "  probes 8192/8192 · 17 feasible · 11/s · 12:34 elapsed · 0:00 left"},
      // Part of a second left reads as a whole one, not as nothing.
      {counts(64, 65, 0), 2500ms, 300ms, "  probes 64/65 · 0 feasible · 26/s · 0:02 elapsed · 0:01 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(progressText(c.s, c.elapsed, c.left), c.want);
  }
}

TEST(EstimateTimeLeft, CountsTheProbesInFlightAndTheirDeadlines) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    int64_t finished;
    Clock::duration finishedTime;
    int inFlight;            // all started at `started`, with `timeout`
    Clock::duration started;  // after t0
    Clock::duration timeout;
    int64_t total;
    int64_t concurrency;
    Clock::duration now;  // after t0
    std::optional<Clock::duration> want;
  };
  const Case cases[] = {
      {"nothing known yet", 0, 0s, 0, 0s, 4s, 65, 32, 0s, std::nullopt},
      {"all finished", 65, 10s, 0, 0s, 4s, 65, 32, 30s, 0s},
      // One address refused at once, 32 silent ones hold their probes: they
      // end at their deadline, 2 s from now, and the other 32 take 4 s more.
      {"silent addresses after a refusal", 1, 10ms, 32, 0s, 4s, 65, 32, 2s, 6s},
      // Nothing finished yet: the probes under way may take all their time,
      // and the 32 after them as long.
      {"none finished", 0, 0s, 32, 0s, 4s, 64, 32, 1s, 7s},
      // A quick scan: 52 ms a probe on average, ten at a time.
      {"a quick scan", 100, 5s, 10, 0s, 10s, 1000, 10, 20ms, 4680ms},
      // The last probe has outlived the rest; what is left of it never reads
      // as nothing while it waits.
      {"the last probe waits", 63, 630ms, 1, 0s, 30s, 64, 32, 29s, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scanner::ScanSnapshot s;
    s.Finished = c.finished;
    s.Total = c.total;
    s.Concurrency = c.concurrency;
    s.FinishedTime = c.finishedTime;
    s.NextTimeout = c.timeout;
    for (int i = 0; i < c.inFlight; ++i) s.InFlight.push_back({t0 + c.started, t0 + c.started + c.timeout});
    std::optional<Clock::duration> left = estimateTimeLeft(s, t0 + c.now);
    ASSERT_EQ(left.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count(),
                std::chrono::duration_cast<std::chrono::milliseconds>(*c.want).count());
    }
  }
}

TEST(SummaryText, Table) {
  struct Case {
    int64_t finished, handshakes, feasible;
    Clock::duration elapsed;
    std::string want;
  };
  const Case cases[] = {
      {512, 48, 3, 34s + 900ms, "512 probes in 34 s: 48 handshakes, 3 feasible\n"},
      {1, 1, 1, 200ms, "1 probe in 0 s: 1 handshake, 1 feasible\n"},
      {8192, 0, 0, 1023s, "8192 probes in 17 min 3 s: 0 handshakes, 0 feasible\n"},
      {65536, 70, 2, 3h + 25min + 7s, "65536 probes in 3 h 25 min: 70 handshakes, 2 feasible\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(summaryText(c.finished, c.handshakes, c.feasible, c.elapsed), c.want);
  }
}

class TerminalWriter : public platform::StringWriter {
 public:
  bool IsTerminal() const override { return true; }
};

TEST(ProgressLine, RedrawsWhatChangedErasesItselfAndLeavesTheSummary) {
  TerminalWriter terminal;
  const Clock::time_point t0 = Clock::now();
  ProgressLine line(terminal, t0);
  line.Show(counts(10, 30, 0), t0 + 1s);
  const std::string first = terminal.str();
  ASSERT_TRUE(first.starts_with("\r  probes 10/30 · 0 feasible · 10/s · 0:01 elapsed · ")) << first;
  // The same text again is not drawn again.
  line.Show(counts(10, 30, 0), t0 + 1s);
  EXPECT_EQ(terminal.str(), first);
  // No probe finished, but the time went on: drawn again.
  line.Show(counts(10, 30, 0), t0 + 2s);
  const std::string second = terminal.str().substr(first.size());
  ASSERT_TRUE(second.starts_with("\r  probes 10/30 · 0 feasible · 5.0/s · 0:02 elapsed · ")) << second;
  line.Erase();
  const size_t columns = platform::CountRunes(second.substr(0, second.find_last_not_of(' ') + 1)) - 1;
  EXPECT_EQ(terminal.str().substr(first.size() + second.size()), "\r" + std::string(columns, ' ') + "\r");
  // Erased once: nothing more to blank.
  const size_t erased = terminal.str().size();
  line.Erase();
  EXPECT_EQ(terminal.str().size(), erased);

  line.Show(counts(30, 30, 2), t0 + 3s);
  const size_t before = terminal.str().size();
  line.Finish(30, 5, 2, t0 + 3s);
  const std::string last = terminal.str().substr(before);
  const size_t shown = platform::CountRunes("  probes 30/30 · 2 feasible · 10/s · 0:03 elapsed · 0:00 left");
  EXPECT_EQ(last, "\r" + std::string(shown, ' ') + "\r30 probes in 3 s: 5 handshakes, 2 feasible\n");

  platform::StringWriter pipe;
  ProgressLine silent(pipe);
  silent.Show(counts(1, 1, 1));
  silent.Erase();
  silent.Finish(1, 1, 1);
  EXPECT_EQ(pipe.str(), "");
}

// The status line never reaches the terminal's last column; an unknown
// width leaves it whole.
TEST(ProgressLine, CutToTheTerminalWidth) {
  const std::string line = "  probes 120/512 · 3 feasible · 40/s";  // 36 columns
  const struct {
    size_t columns;
    std::string want;
  } cases[] = {
      {0, line}, {37, line}, {36, "  probes 120/512 · 3 feasible · 40/"}, {19, "  probes 120/512 ·"}, {1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    EXPECT_EQ(cutToColumns(line, c.columns), c.want);
  }
}

}  // namespace
}  // namespace virelle::cli
