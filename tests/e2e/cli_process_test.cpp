// Runs the real program as a child process and checks exit statuses and which
// stream gets what. None of these command lines reaches a scan.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "cli/options.h"

extern char** environ;

namespace virelle::cli {
namespace {

struct Outcome {
  bool exited = false;  // false when the child died of a signal
  int status = -1;
  std::string out;
  std::string err;
};

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Pipe MakePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// Runs the program with `args`, stdin from /dev/null. When `closedStdout` is
// set, its stdout is a pipe whose reading end is already closed.
Outcome RunProgram(const std::vector<std::string>& args, bool closedStdout = false) {
  Pipe out = MakePipe();
  Pipe err = MakePipe();
  if (closedStdout) out.read.reset();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);

  // The child starts with SIGPIPE at its default action whatever this
  // process does with it, so only the program itself can ignore it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string program = VIRELLE_SCANNER_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  Outcome outcome;
  EXPECT_EQ(spawned, 0) << program;
  if (spawned != 0) return outcome;
  out.write.reset();
  err.write.reset();

  // Read both streams until both end, so neither pipe can fill up.
  std::array<pollfd, 2> fds{{{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
  int open = 0;
  for (const pollfd& p : fds) open += p.fd >= 0;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll failed";
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  outcome.exited = WIFEXITED(wstatus);
  outcome.status = outcome.exited ? WEXITSTATUS(wstatus) : -1;
  return outcome;
}

TEST(Process, HelpGoesToStderrWithStatus0) {
  Outcome o = RunProgram({"--help"});
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, UsageText());
}

TEST(Process, BadFlagGoesToStderrWithStatus2) {
  Outcome o = RunProgram({"-bogus", "a.test"});
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "flag provided but not defined: -bogus\n" + UsageText());
}

TEST(Process, VersionGoesToStdoutWithStatus0) {
  Outcome o = RunProgram({"-version", "a.test"});
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "virelle-scanner 1.3.0\n");
  EXPECT_EQ(o.err, "");
}

TEST(Process, ValidationErrorGoesToStderrWithStatus1) {
  Outcome o = RunProgram({"-concurrency", "0", "-max-total", "0", "a.test"});
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: invalid concurrency: 0 (must be >= 1)\n");
}

TEST(Process, ClosedStdoutIsAnErrorNotASignal) {
  Outcome o = RunProgram({"-version"}, /*closedStdout=*/true);
  ASSERT_TRUE(o.exited) << "the program died of a signal";
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: write: broken pipe\n");
}

}  // namespace
}  // namespace virelle::cli
