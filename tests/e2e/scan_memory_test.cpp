// A batch scan's memory follows its concurrency and the rows it will print,
// not the number of its tasks: the program walks a million addresses of an
// IPv6 range (each fails at once in the test namespace, so none gives a row)
// within a fixed bound of peak resident memory, and barely more than a scan
// of a hundredth of that. The child's peak comes from wait4; nothing is timed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/netns.h"

extern char** environ;

namespace virelle::cli {
namespace {

struct MeasuredRun {
  bool started = false;
  int status = -1;       // exit status, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it
  long peakKiB = 0;      // the child's peak resident set
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `argv` (the program itself when argv[0] is empty), its output in files
// under /tmp, and returns how it ended with its peak resident memory.
MeasuredRun runArgv(std::vector<std::string> argv) {
  MeasuredRun run;
  char outPath[] = "/tmp/scan-memory-out-XXXXXX";
  char errPath[] = "/tmp/scan-memory-err-XXXXXX";
  const int outFd = ::mkstemp(outPath);
  const int errFd = ::mkstemp(errPath);
  if (outFd < 0 || errFd < 0) {
    ADD_FAILURE() << "cannot make the output files";
    return run;
  }

  std::vector<char*> cargv;
  for (std::string& arg : argv) cargv.push_back(arg.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outFd);
  ::close(errFd);

  if (spawned == 0) {
    run.started = true;
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      run.peakKiB = usage.ru_maxrss;
    }
  } else {
    ADD_FAILURE() << "cannot start " << argv[0];
  }
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  ::unlink(outPath);
  ::unlink(errPath);
  return run;
}

MeasuredRun runScanner(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VIRELLE_SCANNER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return runArgv(std::move(argv));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(ScanMemoryTest, AMillionTasksFitInAFixedBound) {
  VIRELLE_REQUIRE_NETNS();
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory is no measure of the program's";
  // No route leaves the namespace, so every connect fails at once and no
  // address of the range yields a row.
  const std::string range = "3fff::/19";
  MeasuredRun small = runScanner({"-max-addrs", "0", "-max-total", "10000", range});
  ASSERT_TRUE(small.started);
  EXPECT_EQ(small.status, 0) << small.err;

  MeasuredRun large = runScanner({"-max-addrs", "0", "-max-total", "1000000", range});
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
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limits allow";
  for (const char* limitKiB : {"50000", "100000", "200000", "400000"}) {
    SCOPED_TRACE(std::string("ulimit -v ") + limitKiB);
    MeasuredRun run = runArgv({"/bin/sh", "-c",
                               std::string("ulimit -v ") + limitKiB + " && exec " + VIRELLE_SCANNER_PATH +
                                   " -concurrency 5000 -max-addrs 0 -max-total 20000 3fff::/19"});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.signal, 0) << run.err;
    if (run.status == 0) {
      EXPECT_TRUE(run.err.ends_with("no results\n")) << run.err;
    } else {
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find("error: out of memory"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace virelle::cli
