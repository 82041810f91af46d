// The child-process runner the process tests stand on, driven with /bin/sh
// children only (no network): deadlines that kill the whole group and keep
// what was printed, standard input closed or fed, large output on both
// streams at once, redirections, environment, signals, and servers stopped
// when their handle goes.
// Test labels: posix
#include "support/child_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"

namespace virelle::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kShell = "/bin/sh";

std::vector<std::string> Shell(const std::string& script) { return {kShell, "-c", script}; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once process `pid` is gone or a zombie nobody waits for: it runs no
// more. Waits up to five seconds for that.
bool Ended(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcess, DeadlineKillsTheGroupAndKeepsWhatWasPrinted) {
  // The background sleep reports its id, then the shell waits for it: only
  // killing the whole group ends both.
  Outcome o;
  Clock::time_point start = Clock::now();
  EXPECT_NONFATAL_FAILURE(o = RunChild({.argv = Shell("echo before; echo warning >&2; sleep 30 & echo $!; wait"),
                                        .deadline = 300ms}),
                          "deadline of 300 ms passed");
  std::chrono::duration<double> took = Clock::now() - start;
  EXPECT_LT(took.count(), 20) << "the run waited for its child instead of killing it";
  EXPECT_TRUE(o.started);
  EXPECT_TRUE(o.timedOut);
  EXPECT_FALSE(o.exited);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_EQ(o.err, "warning\n");
  ASSERT_TRUE(o.out.starts_with("before\n")) << o;
  pid_t background = std::stoi(o.out.substr(7));
  EXPECT_TRUE(Ended(background)) << "the child's group outlived it";
  EXPECT_NE(o.Describe().find("was killed at its deadline"), std::string::npos) << o.Describe();
}

TEST(ChildProcess, ChildThatEndsInTimeIsNoFailure) {
  Outcome o = RunChild({.argv = Shell("echo done; exit 3"), .deadline = 30s});
  EXPECT_FALSE(o.timedOut);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "done\n");
}

// Tests that need files get a scratch directory.
class ChildProcessFiles : public ScratchDirTest {};

TEST_F(ChildProcessFiles, StandardInputClosedOrFed) {
  const std::string file = dir_ + "/input.txt";
  std::ofstream(file, std::ios::binary) << "from a file\n";
  // What descriptor 0 is, then everything cat reads from it.
  const std::string script = "readlink /proc/self/fd/0 || echo closed; cat";
  const struct {
    const char* name;
    Input in;
    std::string out;  // after the first line
    int status;
    std::string firstLineStart;
  } cases[] = {
      {"null", Input::Null(), "", 0, "/dev/null"},
      {"bytes", Input::Bytes("line one\nline two\n"), "line one\nline two\n", 0, "pipe:["},
      {"no bytes", Input::Bytes(""), "", 0, "pipe:["},
      {"file", Input::File(file), "from a file\n", 0, file},
      {"closed", Input::Closed(), "", 1, "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunChild({.argv = Shell(script), .in = c.in});
    ASSERT_TRUE(o.exited) << o;
    EXPECT_EQ(o.status, c.status) << o;
    size_t eol = o.out.find('\n');
    ASSERT_NE(eol, std::string::npos) << o;
    EXPECT_TRUE(o.out.starts_with(c.firstLineStart)) << o;
    EXPECT_EQ(o.out.substr(eol + 1), c.out) << o;
    if (c.status != 0) {
      EXPECT_NE(o.err.find("Bad file descriptor"), std::string::npos) << o;
    }
  }
}

TEST(ChildProcess, LargeOutputOnBothStreamsAndLargeInputAtOnce) {
  // Each stream carries many pipe buffers' worth; stderr is written first, so
  // a reader that waited for stdout first would never see the end, and cat
  // writes its output while its input is still coming.
  constexpr size_t kSize = 4 << 20;
  std::string input(kSize, 'i');
  for (size_t i = 0; i < kSize; i += 4096) input[i] = static_cast<char>('a' + i / 4096 % 26);
  Outcome o = RunChild({.argv = Shell("head -c 4194304 /dev/zero | tr '\\0' e >&2; cat; echo end >&2"),
                        .in = Input::Bytes(input)});
  ASSERT_TRUE(o.exited) << o.status;
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out == input) << "stdout differs from the input (" << o.out.size() << " bytes)";
  EXPECT_TRUE(o.err == std::string(kSize, 'e') + "end\n") << "stderr differs (" << o.err.size() << " bytes)";
}

TEST_F(ChildProcessFiles, OutputGoesWhereItIsSent) {
  const std::string file = dir_ + "/out.txt";
  std::ofstream(file) << "old content that must go\n";
  const std::string script = "echo out; echo err >&2";
  {
    SCOPED_TRACE("stdout to a file");
    Outcome o = RunChild({.argv = Shell(script), .out = Output::File(file)});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "err\n");
    EXPECT_EQ(ReadFile(file), "out\n");
  }
  {
    SCOPED_TRACE("stderr with stdout");
    Outcome o = RunChild({.argv = Shell(script), .err = Output::SameAsOut()});
    EXPECT_EQ(o.out, "out\nerr\n");
    EXPECT_EQ(o.err, "");
  }
  {
    SCOPED_TRACE("stdout to a file, stderr with it");
    Outcome o = RunChild({.argv = Shell(script), .out = Output::File(file), .err = Output::SameAsOut()});
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(ReadFile(file), "out\nerr\n");
  }
  {
    SCOPED_TRACE("both discarded");
    Outcome o = RunChild({.argv = Shell(script + "; echo $?"), .out = Output::Null(), .err = Output::Null()});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out + o.err, "");
  }
  {
    SCOPED_TRACE("stdout not open");
    Outcome o = RunChild({.argv = Shell("[ -e /proc/self/fd/1 ] && echo open >&2 || echo closed >&2"),
                          .out = Output::Closed()});
    EXPECT_EQ(o.err, "closed\n") << o;
  }
  {
    SCOPED_TRACE("stdout full");
    Outcome o = RunChild({.argv = {"/usr/bin/printf", "x"}, .out = Output::File("/dev/full")});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o;
  }
}

// The child starts with every signal at its default action, whatever this
// process does with them: a reader that leaves kills a writer by SIGPIPE.
TEST(ChildProcess, ReaderThatLeavesKillsTheWriterBySigpipe) {
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  const struct {
    const char* name;
    size_t keep;
    int pipeSize;
    std::string out;
  } cases[] = {
      {"reader gone before the start", 0, 0, ""},
      {"reader takes one byte of a small pipe", 1, 4096, "x"},
      {"reader takes ten bytes", 10, 0, "x\nx\nx\nx\nx\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunChild({.argv = {"/usr/bin/yes", "x"}, .out = Output::Head(c.keep, c.pipeSize)});
    EXPECT_FALSE(o.exited) << o;
    EXPECT_EQ(o.signal, SIGPIPE) << o;
    EXPECT_EQ(o.out, c.out);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(ChildProcess, EnvironmentIsInheritedSetAndUnset) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  Outcome o = RunChild({.argv = Shell("echo \"$PATH|${VIRELLE_RUNNER_SET-unset}|${HOME-unset}\""),
                        .env = {.set = {{"VIRELLE_RUNNER_SET", "one two"}}, .unset = {"HOME"}}});
  EXPECT_EQ(o.out, std::string(path) + "|one two|unset\n");

  o = RunChild({.argv = {"/usr/bin/env"}, .env = {.inherit = false, .set = {{"A", "1"}, {"B", ""}}}});
  EXPECT_EQ(o.out, "A=1\nB=\n");
}

TEST(ChildProcess, PeakMemoryComesFromTheReapedChild) {
  // The shell holds 48 MiB of text in a variable. (A child shares this
  // process's memory until it runs its program, so a small child's figure
  // says more about this process than about the child.)
  Outcome o = RunChild({.argv = Shell("x=$(head -c 50331648 /dev/zero | tr '\\0' a); echo ${#x}")});
  EXPECT_EQ(o.out, "50331648\n");
  EXPECT_GE(o.peakKiB, 48 * 1024);
}

TEST(ChildProcess, ProgramIsLookedUpInPath) {
  Outcome o = RunChild({.argv = {"sh", "-c", "echo found"}});
  EXPECT_EQ(o.out, "found\n");
}

TEST(ChildProcess, MissingProgramFailsToStart) {
  auto child = ChildProcess::Start({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(), "cannot start /nonexistent/program: No such file or directory");

  Outcome o;
  EXPECT_NONFATAL_FAILURE(o = RunChild({.argv = {"/nonexistent/program"}}), "cannot start /nonexistent/program");
  EXPECT_FALSE(o.started);
  EXPECT_FALSE(o.exited);
}

TEST(ChildProcess, LongRunningChildIsStoppedWhenItsHandleGoes) {
  pid_t shell = 0, background = 0;
  {
    auto child = ChildProcess::Start({.argv = Shell("sleep 600 & echo $!; echo ready; wait")});
    ASSERT_TRUE(child.ok()) << child.error().message();
    ChildProcess& c = **child;
    ASSERT_TRUE(c.ReadUntil([&] { return c.out().ends_with("ready\n"); }, 10s)) << c.out() << c.err();
    EXPECT_TRUE(c.Running());
    shell = c.pid();
    background = std::stoi(c.out());
  }
  EXPECT_TRUE(Ended(shell));
  EXPECT_TRUE(Ended(background));
}

TEST(ChildProcess, StopKillsAChildThatIgnoresSigterm) {
  auto child = ChildProcess::Start({.argv = Shell("trap '' TERM; echo ready; while :; do sleep 1; done")});
  ASSERT_TRUE(child.ok()) << child.error().message();
  ChildProcess& c = **child;
  ASSERT_TRUE(c.ReadUntil([&] { return c.out() == "ready\n"; }, 10s)) << c.out() << c.err();
  c.Stop(200ms);
  EXPECT_FALSE(c.Running());
  Outcome o = c.Wait();
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_FALSE(o.timedOut);
}

TEST(ChildProcess, ReadUntilWithoutConditionWaitsForTheEnd) {
  auto child = ChildProcess::Start({.argv = Shell("echo one; sleep 0.2; echo two"), .err = Output::SameAsOut()});
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_FALSE((*child)->ReadUntil(nullptr, 10s));
  EXPECT_EQ((*child)->out(), "one\ntwo\n");
  EXPECT_FALSE((*child)->Running());
  Outcome o = (*child)->Wait();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
}

}  // namespace
}  // namespace virelle::testing
