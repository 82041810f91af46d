// A batch scan's memory follows its concurrency and the rows it will print,
// not the number of its tasks: the program walks a million addresses of an
// IPv6 range (each fails at once in the test namespace, so none gives a row)
// within a fixed bound of peak resident memory, and barely more than a scan
// of a hundredth of that. The child's peak comes from wait4; nothing is timed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/child_process.h"
#include "support/netns.h"

namespace virelle::cli {
namespace {

using testing::Outcome;

// A walk of a million addresses takes a while on a loaded machine; a hung
// one still fails well before ctest's timeout.
constexpr std::chrono::seconds kScanDeadline{240};

// Runs the program with `args`; the outcome carries its peak resident
// memory. With `limits`, the shell applies those ulimit settings first.
Outcome runScanner(const std::vector<std::string>& args, const std::string& limits = "") {
  std::vector<std::string> argv = testing::ScannerArgv(args);
  if (!limits.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", limits + " && exec \"$0\" \"$@\""});
  return testing::RunChild({.argv = argv, .deadline = kScanDeadline});
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(ScanMemoryTest, AMillionTasksFitInAFixedBound) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("under Wine the process measured holds Wine as well as the program");
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory is no measure of the program's";
  // No route leaves the namespace, so every connect fails at once and no
  // address of the range yields a row.
  const std::string range = "3fff::/19";
  Outcome small = runScanner({"-max-addrs", "0", "-max-total", "10000", range});
  ASSERT_TRUE(small.started);
  EXPECT_EQ(small.status, 0) << small.err;

  Outcome large = runScanner({"-max-addrs", "0", "-max-total", "1000000", range});
  ASSERT_TRUE(large.started);
  EXPECT_EQ(large.status, 0) << large.err;
  EXPECT_EQ(large.out, "");

  std::printf("peak resident memory: %ld KiB for 10,000 tasks, %ld KiB for 1,000,000\n", small.peakKiB,
              large.peakKiB);
  EXPECT_LT(large.peakKiB, 64 * 1024);
  // Memory that grew with the tasks would add hundreds of bytes per task.
  EXPECT_LT(large.peakKiB - small.peakKiB, 16 * 1024);
}

// Under an address-space limit a scan that asks for thousands of probes at
// once either starts fewer threads and finishes, or runs out of memory
// part-way and says so with status 1; it is never ended by a signal.
TEST(ScanMemoryTest, AnAddressSpaceLimitNeverAbortsAScan) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("Windows has no limit on a process's address space to set");
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limits allow";
  for (const char* limitKiB : {"50000", "100000", "200000", "400000"}) {
    SCOPED_TRACE(std::string("ulimit -v ") + limitKiB);
    Outcome run = runScanner({"-concurrency", "5000", "-max-addrs", "0", "-max-total", "20000", "3fff::/19"},
                             std::string("ulimit -v ") + limitKiB);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.signal, 0) << run;
    if (run.status == 0) {
      // The walk stops at -max-total, and says so after the results.
      EXPECT_TRUE(run.err.ends_with("no results\n"
                                    "notice: -max-total 20000 reached: only 20000 of the 2^109 addresses of "
                                    "3fff::/19 were probed (use a larger -max-total to probe them)\n"))
          << run.err;
    } else {
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find("error: out of memory"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace virelle::cli
