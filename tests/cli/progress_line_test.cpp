// The status line of a batch scan on a terminal: its text, its throttling,
// its erasure, and silence anywhere but on a terminal.
#include "cli/internal/progress_line.h"

#include <gtest/gtest.h>

#include "platform/base/text.h"

namespace virelle::cli {
namespace {

using namespace std::chrono_literals;

TEST(ProgressText, Table) {
  struct Case {
    scanner::ProgressInfo p;
    std::chrono::steady_clock::duration elapsed;
    std::string want;
  };
  const Case cases[] = {
      {{120, 512, 3, "192.0.2.1"}, 3s, "  probes 120/512 · 3 feasible · 40/s · 0:03 elapsed · 0:10 left"},
      {{0, 512, 0, ""}, 0s, "  probes 0/512 · 0 feasible · -/s · 0:00 elapsed · - left"},
      {{1, 8192, 0, ""}, 4s, "  probes 1/8192 · 0 feasible · 0.3/s · 0:04 elapsed · 9:06:04 left"},
      {{8192, 8192, 17, ""}, 754s, "  probes 8192/8192 · 17 feasible · 11/s · 12:34 elapsed · 0:00 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(progressText(c.p, c.elapsed), c.want);
  }
}

class TerminalWriter : public platform::StringWriter {
 public:
  bool IsTerminal() const override { return true; }
};

TEST(ProgressLine, DrawsOnATerminalOnlyAndErasesItself) {
  TerminalWriter terminal;
  // An interval no test run reaches, so what is drawn does not depend on speed.
  ProgressLine line(terminal, std::chrono::hours(1));
  line.Update({1, 3, 0, "a"});
  const std::string first = terminal.str();
  ASSERT_TRUE(first.starts_with("\r  probes 1/3 · ")) << first;
  // Within the interval: not drawn. The last probe always is.
  line.Update({2, 3, 0, "b"});
  EXPECT_EQ(terminal.str(), first);
  line.Update({3, 3, 1, "c"});
  // A count that arrives late is older than what is shown.
  line.Update({2, 3, 0, "b"});
  const std::string last = terminal.str().substr(first.size());
  ASSERT_TRUE(last.starts_with("\r  probes 3/3 · 1 feasible · ")) << last;
  line.Erase();
  // The line may end in blanks over a longer line before it; the erasure
  // covers the text itself.
  const size_t columns = platform::CountRunes(last.substr(0, last.find_last_not_of(' ') + 1)) - 1;
  EXPECT_EQ(terminal.str().substr(first.size() + last.size()), "\r" + std::string(columns, ' ') + "\r");
  // Erased once: nothing more to blank.
  line.Erase();
  EXPECT_EQ(terminal.str().size(), first.size() + last.size() + columns + 2);

  platform::StringWriter pipe;
  ProgressLine silent(pipe);
  silent.Update({1, 1, 1, "a"});
  silent.Erase();
  EXPECT_EQ(pipe.str(), "");
}

}  // namespace
}  // namespace virelle::cli
