// Output faults of the real program during real scans: its standard output
// not open at all, on a full device (/dev/full), or a pipe whose reader takes
// one byte and leaves (like `| head -c1`). Every case must end with one
// "error: ..." line on standard error and status 1, never with a signal; with
// standard error on the full device too, the status must still be 1.
//
// The child runs with SIGPIPE at its default action, as from a shell, and
// scans an in-process TLS server on 127.70.3.1 (block 127.70.0.0/16), in
// batch mode and in single-target mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/tcp_listener.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

extern char** environ;

namespace virelle::cli {
namespace {

using namespace std::chrono_literals;
using testing::TestPKI;
using testing::TLSServer;
using testing::UniqueFd;

constexpr auto kChildDeadline = 60s;

enum class Stdout {
  kNotOpen,   // descriptor 1 closed before the program starts
  kFull,      // /dev/full: every write fails with ENOSPC
  kHeadOne,   // a one-page pipe whose reader takes one byte and closes
};

const char* name(Stdout mode) {
  switch (mode) {
    case Stdout::kNotOpen: return "stdout not open";
    case Stdout::kFull: return "stdout on /dev/full";
    case Stdout::kHeadOne: return "reader stops after one byte";
  }
  return "";
}

struct Outcome {
  bool exited = false;  // false when the child died of a signal (or was killed)
  int status = -1;
  int signal = 0;
  std::string out;      // what the reader took
  std::string err;
};

// Runs the program with `args` and stdin from /dev/null, its stdout as
// `mode` says and its stderr a pipe (or /dev/full when `stderrFull`).
Outcome run(const std::vector<std::string>& args, Stdout mode, bool stderrFull = false) {
  Outcome outcome;
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return outcome;
  }
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);
  // One page: any output longer than that meets the closed reader.
  if (mode == Stdout::kHeadOne) ::fcntl(outWrite.get(), F_SETPIPE_SZ, 4096);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (mode) {
    case Stdout::kNotOpen: posix_spawn_file_actions_addclose(&actions, 1); break;
    case Stdout::kFull: posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0); break;
    case Stdout::kHeadOne: posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1); break;
  }
  if (stderrFull) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/full", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  }

  // SIGPIPE at its default action and nothing blocked, as from a shell: the
  // program itself must keep a closed pipe from killing it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv = {VIRELLE_SCANNER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ADD_FAILURE() << "spawn: " << std::strerror(rc);
    return outcome;
  }
  outWrite.reset();
  errWrite.reset();
  if (mode != Stdout::kHeadOne) outRead.reset();

  const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
  bool killed = false;
  while (outRead.valid() || errRead.valid()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (outRead.valid() && fds[0].revents != 0) {
      char c;
      if (::read(outRead.get(), &c, 1) == 1) outcome.out += c;
      outRead.reset();  // one byte, then the reader is gone
    }
    if (errRead.valid() && fds[1].revents != 0) {
      char buf[4096];
      ssize_t n = ::read(errRead.get(), buf, sizeof buf);
      if (n > 0) {
        outcome.err.append(buf, static_cast<size_t>(n));
      } else {
        errRead.reset();
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  EXPECT_FALSE(killed) << "the program did not finish within " << kChildDeadline.count() << " s";
  outcome.exited = WIFEXITED(wstatus);
  if (outcome.exited) outcome.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
  return outcome;
}

class OutputFault : public ::testing::Test {
 protected:
  void SetUp() override {
    VIRELLE_REQUIRE_NETNS();
    // Inherited by the child: the test CA becomes its trust store.
    testing::UseTestTrust();
    auto cred = TestPKI::Get().Issue({.commonName = "fault.test", .dnsNames = {"fault.test"}});
    auto server = TLSServer::Start({.address = "127.70.3.1"}, cred);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
  }

  // A batch scan of the server by address, padded with rejected targets
  // (invalid names: no lookup, no connection) so that every format's output
  // is several pages long.
  std::vector<std::string> batchArgs(const std::string& format) const {
    std::vector<std::string> args = {"-output", format, "-allow-private", "-disc-timeout", "5s", server_->endpoint()};
    for (int i = 0; i < 100; ++i) args.push_back("bad_name_" + std::to_string(i) + ".test");
    return args;
  }

  // A single-target check of the server by name.
  std::vector<std::string> singleArgs(const std::string& format) const {
    return {"-output", format, "-allow-private", "-timeout", "5s", "-sni", "fault.test", server_->endpoint()};
  }

  std::unique_ptr<TLSServer> server_;
};

TEST_F(OutputFault, EveryStdoutFaultIsAnErrorWithStatus1) {
  struct Case {
    Stdout mode;
    bool single;
    const char* err;
  } cases[] = {
      {Stdout::kNotOpen, false, "error: write: bad file descriptor\n"},
      {Stdout::kNotOpen, true, "error: write: bad file descriptor\n"},
      {Stdout::kFull, false, "error: write: no space left on device\n"},
      {Stdout::kFull, true, "error: write: no space left on device\n"},
      // A single row fits in the pipe, so only the batch output meets the
      // departed reader for certain.
      {Stdout::kHeadOne, false, "error: write: broken pipe\n"},
  };
  for (const Case& c : cases) {
    for (const std::string format : {"table", "json", "csv"}) {
      SCOPED_TRACE(std::string(name(c.mode)) + (c.single ? ", single target, " : ", batch, ") + format);
      Outcome o = run(c.single ? singleArgs(format) : batchArgs(format), c.mode);
      ASSERT_TRUE(o.exited) << "the program died of signal " << o.signal;
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, c.err);
      EXPECT_EQ(o.out.size(), c.mode == Stdout::kHeadOne ? 1u : 0u);
    }
  }
  EXPECT_GT(server_->handshakes(), 0) << "the faults must come from real scans";
}

TEST_F(OutputFault, FullStdoutAndStderrStillExitsWithStatus1) {
  for (const std::string format : {"table", "json", "csv"}) {
    SCOPED_TRACE(format);
    Outcome o = run(singleArgs(format), Stdout::kFull, /*stderrFull=*/true);
    ASSERT_TRUE(o.exited) << "the program died of signal " << o.signal;
    EXPECT_EQ(o.status, 1);
  }
}

}  // namespace
}  // namespace virelle::cli
