// The program under a small open-file limit: it probes fewer addresses at a
// time instead of failing part-way with "too many open files", and says so.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/netns.h"

namespace virelle::cli {
namespace {

struct Outcome {
  int status = -1;
  std::string output;  // standard output and standard error together
};

Outcome Shell(const std::string& command) {
  Outcome o;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return o;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) o.output.append(buf, n);
  int raw = ::pclose(pipe);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return o;
}

TEST(ResourceLimitsTest, ConcurrencyShrinksToTheOpenFileLimit) {
  VIRELLE_REQUIRE_NETNS();
  // Nothing listens on 127.61.0.0/24, so every address refuses at once.
  // `ulimit -n` lowers both the soft and the hard limit: the program cannot
  // raise it back, and fits (128 - 64) / 4 = 16 probes.
  Outcome o = Shell(std::string("ulimit -n 128 && ") + VIRELLE_SCANNER_PATH +
                    " -allow-private -concurrency 1000 -output json 127.61.0.0/24 2>&1");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output,
            "notice: -concurrency 1000 needs more open files than the limit of 128 allows; "
            "probing 16 at a time\n"
            "no results\n");
}

TEST(ResourceLimitsTest, SoftLimitIsRaisedToTheHardLimit) {
  VIRELLE_REQUIRE_NETNS();
  // With a soft limit of 128 under a larger hard limit, the program raises
  // its own soft limit and needs no notice.
  Outcome o = Shell(std::string("ulimit -S -n 128 && ulimit -H -n 4096 && ") + VIRELLE_SCANNER_PATH +
                    " -allow-private -concurrency 1000 127.61.1.0/24 2>&1");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output, "no results\n");
}

}  // namespace
}  // namespace virelle::cli
