// A batch scan's memory follows its concurrency and the rows it will print,
// not the number of its tasks: the program walks a million addresses of an
// IPv6 range (each fails at once in the test namespace, so none gives a row)
// within a fixed bound of peak resident memory, and barely more than a scan
// of a hundredth of that. The child's peak comes from wait4; nothing is timed.
// The Windows executable is measured with the Wine process that runs it, so
// its walk is shorter (every socket call goes through Wine's server, which
// makes each connect far slower) and its bound allows for Wine's share.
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

// How the memory test walks the range and what it allows, for the program
// under test.
struct MemoryWalk {
  std::vector<std::string> concurrency;  // the option that fixes it, if any
  const char* smallTasks;
  const char* largeTasks;
  long peakBoundKiB;    // for the large walk
  long growthBoundKiB;  // large walk's peak over the small one's
};

MemoryWalk memoryWalk() {
  if (!testing::ScannerIsWindowsProgram()) {
    // Memory that grew with the tasks would add hundreds of bytes per task:
    // hundreds of MiB over the million.
    return {.concurrency = {},
            .smallTasks = "10000",
            .largeTasks = "1000000",
            .peakBoundKiB = 64 * 1024,
            .growthBoundKiB = 16 * 1024};
  }
  // Under Wine the process also holds Wine itself (about 24 MiB for a run
  // that only prints the version), and each thread brings in up to about
  // 1 MiB of its own as it makes system calls; so the concurrency is fixed
  // to bound that share. The threads have made their calls within the first
  // thousand tasks, and nothing more comes with the tasks: at 16 threads
  // ten thousand, a hundred thousand and a million tasks all peak at 42 MiB,
  // at the default 32 all at 58 MiB. A walk of 300,000 keeps the run short
  // on a small machine; a growth of 30 bytes per task would add 8 MiB.
  constexpr long kConcurrency = 16;
  constexpr long kWineShareKiB = 32 * 1024;
  constexpr long kWinePerThreadKiB = 1126;
  return {.concurrency = {"-concurrency", std::to_string(kConcurrency)},
          .smallTasks = "10000",
          .largeTasks = "300000",
          .peakBoundKiB = 64 * 1024 + kWineShareKiB + kConcurrency * kWinePerThreadKiB,
          .growthBoundKiB = 8 * 1024};
}

TEST(ScanMemoryTest, ManyTasksFitInAFixedBound) {
  VIRELLE_REQUIRE_NETNS();
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory is no measure of the program's";
  const MemoryWalk walk = memoryWalk();
  // No route leaves the namespace, so every connect fails at once and no
  // address of the range yields a row.
  const std::string range = "3fff::/19";
  const auto walkArgs = [&](const char* tasks) {
    std::vector<std::string> args = walk.concurrency;
    args.insert(args.end(), {"-max-addrs", "0", "-max-total", tasks, range});
    return args;
  };
  Outcome small = runScanner(walkArgs(walk.smallTasks));
  ASSERT_TRUE(small.started);
  EXPECT_EQ(small.status, 0) << small.err;

  Outcome large = runScanner(walkArgs(walk.largeTasks));
  ASSERT_TRUE(large.started);
  EXPECT_EQ(large.status, 0) << large.err;
  EXPECT_EQ(large.out, "");

  std::printf("peak resident memory: %ld KiB for %s tasks, %ld KiB for %s\n", small.peakKiB, walk.smallTasks,
              large.peakKiB, walk.largeTasks);
  EXPECT_LT(large.peakKiB, walk.peakBoundKiB);
  EXPECT_LT(large.peakKiB - small.peakKiB, walk.growthBoundKiB);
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
