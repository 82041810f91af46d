// What the program tells the operator on standard error around a batch scan,
// run as a process inside the test namespace. Nothing listens on the
// 127.64.0.0/16 addresses used here, so every probe is refused at once.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/scratch_dir.h"

namespace virelle::cli {
namespace {

using testing::Outcome;

class OperatorProcessTest : public testing::ScratchDirTest {
 protected:
  // Runs the program with `args`, words separated by spaces.
  Outcome scan(const std::string& args) {
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string word; in >> word;) words.push_back(word);
    return testing::RunChild({.argv = testing::ScannerArgv(words)});
  }
};

TEST_F(OperatorProcessTest, LimitsThatCutTheWorkSaySo) {
  VIRELLE_REQUIRE_NETNS();
  std::string lines;
  for (int i = 0; i < 516; ++i) {
    lines += "127.64." + std::to_string(3 + i / 256) + "." + std::to_string(i % 256) + "\n";
  }
  const std::string input = write(lines);
  struct Case {
    const char* name;
    std::string args;
    std::string err;
  };
  const Case cases[] = {
      {"nothing cut", "-feasible-only -allow-private 127.64.0.0/24", "no results\n"},
      {"a range larger than -max-addrs", "-feasible-only -allow-private 127.64.0.0/23",
       "no results\n"
       "notice: -max-addrs 256 took 256 of the 512 addresses of 127.64.0.0/23 (use -max-addrs 0 for all)\n"},
      {"targets after -max-total",
       "-feasible-only -allow-private -max-total 3 127.64.2.1 127.64.2.2 127.64.2.3 good.test 127.64.2.5",
       "no results\n"
       "notice: -max-total 3 reached: 2 targets were not probed, the first is good.test "
       "(use a larger -max-total to probe them)\n"},
      {"a long target file", "-feasible-only -allow-private -input " + input,
       "no results\n"
       "notice: -max-total 512 reached: 4 targets were not probed, the first is 127.64.5.0 "
       "(use a larger -max-total to probe them)\n"},
      {"both limits",
       "-feasible-only -allow-private -max-addrs 300 -max-total 400 127.64.0.0/23 127.64.6.0/23 good.test",
       "no results\n"
       "notice: -max-addrs 300 took 300 addresses from each of 2 ranges, the first is 127.64.0.0/23 with 512 "
       "(use -max-addrs 0 for all)\n"
       "notice: -max-total 400 reached: only 100 of the 300 addresses of 127.64.6.0/23 were probed, and "
       "1 target was not probed: good.test (use a larger -max-total to probe them)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = scan(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace virelle::cli
