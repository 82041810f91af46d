// The program under a small open-file limit: it probes fewer addresses at a
// time instead of failing part-way with "too many open files", and says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/testnet.h"

namespace virelle::cli {
namespace {

using testing::Outcome;

// Runs the program with `args` after the shell commands in `limits` (ulimit
// settings the program inherits); its stderr goes with its stdout.
Outcome RunLimited(const std::string& limits, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", limits + " && exec \"$0\" \"$@\""};
  for (std::string& arg : testing::ScannerArgv(args)) argv.push_back(std::move(arg));
  return testing::RunChild({.argv = argv, .err = testing::Output::SameAsOut()});
}

TEST(ResourceLimitsTest, ConcurrencyShrinksToTheOpenFileLimit) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("Windows has no limit on open files");
  // Nothing listens on 127.61.0.0/24, so every address refuses at once.
  // `ulimit -n` lowers both the soft and the hard limit: the program cannot
  // raise it back, and fits (128 - 64) / 4 = 16 probes.
  Outcome o = RunLimited("ulimit -n 128", {"-allow-private", "-concurrency", "1000", "-output", "json",
                                           testnet::kResourceLimits.At(0) + "/24"});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.out,
            "notice: -concurrency 1000 needs more open files than the limit of 128 allows; "
            "probing 16 at a time\n"
            "no results\n");
}

TEST(ResourceLimitsTest, SoftLimitIsRaisedToTheHardLimit) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("Windows has no limit on open files");
  // With a soft limit of 128 under a larger hard limit, the program raises
  // its own soft limit and needs no notice.
  Outcome o = RunLimited("ulimit -S -n 128 && ulimit -H -n 4096",
                         {"-allow-private", "-concurrency", "1000", testnet::kResourceLimits.At(1, 0) + "/24"});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.out, "no results\n");
}

}  // namespace
}  // namespace virelle::cli
