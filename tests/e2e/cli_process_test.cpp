// Runs the real program as a child process and checks exit statuses and which
// stream gets what. None of these command lines reaches a scan.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "cli/options.h"
#include "e2e/program.h"
#include "support/child_process.h"

namespace virelle::cli {
namespace {

using testing::Outcome;
using testing::Output;

// Runs the program with `args`, stdin from /dev/null. When `closedStdout` is
// set, its stdout is a pipe whose reading end is already closed.
Outcome RunProgram(const std::vector<std::string>& args, bool closedStdout = false) {
  return testing::RunChild(
      {.argv = testing::ScannerArgv(args), .out = closedStdout ? Output::Head(0) : Output::Capture()});
}

// The usage text up to its last lines, which name the TLS library of the
// program under test (another build than this test's, under the release
// run); the rest of `text` must be those lines.
std::string WithoutBuildLines(const std::string& text) {
  const size_t build = text.rfind("\nBUILD\n  TLS library ");
  if (build == std::string::npos) return text;
  const std::string rest = text.substr(build + 1);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2) << rest;
  return text.substr(0, build + 1);
}

TEST(Process, HelpGoesToStderrWithStatus0) {
  Outcome o = RunProgram({"--help"});
  ASSERT_TRUE(o.exited) << o;
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(WithoutBuildLines(o.err), WithoutBuildLines(UsageText()));
}

TEST(Process, BadFlagGoesToStderrWithStatus2) {
  Outcome o = RunProgram({"-bogus", "a.test"});
  ASSERT_TRUE(o.exited) << o;
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(WithoutBuildLines(o.err), "flag provided but not defined: -bogus\n" + WithoutBuildLines(UsageText()));
}

TEST(Process, VersionGoesToStdoutWithStatus0) {
  Outcome o = RunProgram({"-version", "a.test"});
  ASSERT_TRUE(o.exited) << o;
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "virelle-scanner 1.3.0\n");
  EXPECT_EQ(o.err, "");
}

TEST(Process, ValidationErrorGoesToStderrWithStatus1) {
  Outcome o = RunProgram({"-concurrency", "0", "-max-total", "0", "a.test"});
  ASSERT_TRUE(o.exited) << o;
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: invalid concurrency: 0 (must be >= 1)\n");
}

// Standard input cannot feed both lists; nothing is read or probed.
TEST(Process, InputAndExcludeBothFromStandardInputIsAnError) {
  Outcome o = RunProgram({"-input", "-", "-exclude", "-", "a.test"});
  ASSERT_TRUE(o.exited) << o;
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: -input - and -exclude - cannot both read standard input\n");
}

TEST(Process, ClosedStdoutIsAnErrorNotASignal) {
  Outcome o = RunProgram({"-version"}, /*closedStdout=*/true);
  ASSERT_TRUE(o.exited) << "the program died of a signal";
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: write: broken pipe\n");
}

}  // namespace
}  // namespace virelle::cli
