// Child processes for tests: one way to run a program (the scanner, jq, tmux,
// a shell) to its end, and one way to keep a server (nginx, haproxy, openssl
// s_server) running for a test, with every wait bounded.
//
// A child is described by its argv, so a wrapper program can be put in front
// of it. It starts in a process group of its own, with every signal at its
// default action and none blocked, as from a shell: what the program under
// test does about SIGPIPE is its own doing, not inherited from the test. A run
// that outlives its deadline has its whole group killed, and the test fails
// with the command and what it printed so far instead of hanging until
// ctest's timeout.
//
//   Outcome o = RunChild({.argv = {"/bin/sh", "-c", "echo hi"}});
//   EXPECT_EQ(o.out, "hi\n") << o;
//
//   auto server = StartServer({.argv = {kHaproxy, "-db", "-f", conf}, .out = Output::File(log),
//                              .err = Output::SameAsOut()},
//                             "127.50.0.40", 443, {log});
//   ASSERT_TRUE(server.ok()) << server.error().message();
//   // stopped and reaped when `*server` goes
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "support/unique_fd.h"

namespace virelle::testing {

// How long a run may take unless its command says otherwise: far beyond what any
// healthy child here needs, far below ctest's timeout.
inline constexpr std::chrono::milliseconds kDefaultChildDeadline = std::chrono::seconds(60);

// What a child reads as its standard input.
class Input {
 public:
  // /dev/null (the default).
  static Input Null() { return Input(Kind::kFile, "/dev/null"); }
  // A pipe that delivers `bytes`, then end of file.
  static Input Bytes(std::string bytes) { return Input(Kind::kBytes, std::move(bytes)); }
  // The file at `path`.
  static Input File(std::string path) { return Input(Kind::kFile, std::move(path)); }
  // Descriptor 0 not open at all.
  static Input Closed() { return Input(Kind::kClosed, ""); }
  // This process's standard input.
  static Input Inherit() { return Input(Kind::kInherit, ""); }

 private:
  friend class ChildProcess;
  enum class Kind { kBytes, kFile, kClosed, kInherit };
  Input(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;  // the bytes, or the path
};

// Where a child's standard output or standard error goes.
class Output {
 public:
  // A pipe read to its end into Outcome::out (or ::err).
  static Output Capture() { return Output(Kind::kCapture, ""); }
  // A pipe whose reader keeps the first `bytes` bytes and then closes its end,
  // like `| head -c N`; with 0 it is closed before the child starts. A
  // `pipeSize` above 0 sets the pipe's capacity (F_SETPIPE_SZ), so that
  // output longer than that meets the closed end for certain.
  static Output Head(size_t bytes, int pipeSize = 0) { return Output(Kind::kCapture, "", bytes, pipeSize); }
  // The file at `path`, created or truncated (a device such as /dev/full is
  // opened as it is).
  static Output File(std::string path) { return Output(Kind::kFile, std::move(path)); }
  // /dev/null.
  static Output Null() { return File("/dev/null"); }
  // The descriptor not open at all.
  static Output Closed() { return Output(Kind::kClosed, ""); }
  // This process's own stream.
  static Output Inherit() { return Output(Kind::kInherit, ""); }
  // For standard error only: wherever standard output goes (2>&1).
  static Output SameAsOut() { return Output(Kind::kSameAsOut, ""); }

 private:
  friend class ChildProcess;
  enum class Kind { kCapture, kFile, kClosed, kInherit, kSameAsOut };
  Output(Kind kind, std::string path, size_t keep = static_cast<size_t>(-1), int pipeSize = 0)
      : kind_(kind), path_(std::move(path)), keep_(keep), pipeSize_(pipeSize) {}

  Kind kind_;
  std::string path_;
  size_t keep_;  // bytes the reader takes before it closes its end
  int pipeSize_;
};

// A child's environment: this process's own (unless `inherit` is false) with
// the variables in `unset` removed and those in `set` set.
struct Environment {
  bool inherit = true;
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
};

// Everything about one child.
struct ChildCommand {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  Environment env;
  Input in = Input::Null();
  Output out = Output::Capture();
  Output err = Output::Capture();
  // Counted from the start; it bounds Wait() and so RunChild().
  std::chrono::milliseconds deadline = kDefaultChildDeadline;
};

// How a child ended, and what it printed.
struct Outcome {
  std::vector<std::string> argv;
  bool started = false;
  bool exited = false;     // ended by exiting (not by a signal), with `status`
  int status = -1;
  int signal = 0;          // the signal that ended it, when it did not exit
  bool timedOut = false;   // killed at its deadline
  long peakKiB = 0;        // its peak resident memory (and its reaped children's), from wait4
  std::string out;         // captured standard output
  std::string err;         // captured standard error

  // The command and how it ended, then the tail of each captured stream.
  std::string Describe() const;
};

// For failure messages: EXPECT_EQ(o.status, 0) << o.
std::ostream& operator<<(std::ostream& os, const Outcome& outcome);

// A running child; stopped and reaped when destroyed, on every path. Its
// captured streams are read, and its input written, only while one of its
// member functions waits, so a long-running child must not depend on being
// read in between.
class ChildProcess {
 public:
  // Starts the child. Fails when a pipe, a file or the program cannot be
  // opened.
  static platform::ErrorOr<std::unique_ptr<ChildProcess>> Start(ChildCommand command);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Feeds standard input and reads the captured streams until `done` holds
  // (checked at least every 20 ms), or the streams have ended and the child
  // has exited, or `limit` has passed. Returns true iff `done` held. A null
  // `done` waits for the end.
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Runs the child to its end, or to its deadline, when its whole group is
  // killed and the test fails with what it printed so far. Then it is reaped,
  // and with it anything it left running in its group.
  Outcome Wait();

  // True iff the child has not exited yet (it stays unreaped).
  bool Running();

  // Asks the child's group to end (SIGTERM), kills it after `grace`, and
  // reaps the child. Does nothing once the child has been reaped.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // What the captured streams have delivered so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  explicit ChildProcess(ChildCommand command);
  // Moves bytes until `done` holds (true), or the streams have ended and the
  // child has exited, or `until` passes (false).
  bool pump(const std::function<bool()>& done, std::chrono::steady_clock::time_point until);
  bool exited();
  void reap();
  bool streamsOpen() const { return in_.valid() || out_fd_.valid() || err_fd_.valid(); }

  ChildCommand command_;
  std::chrono::steady_clock::time_point started_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  long peak_kib_ = 0;
  bool timed_out_ = false;
  UniqueFd in_, out_fd_, err_fd_;  // this side's pipe ends
  size_t written_ = 0;             // of command_.in's bytes
  std::string out_, err_;
};

// Starts the child, runs it to its end (or its deadline) and returns how it
// ended. A child that cannot start, or outlives its deadline, also fails the
// current test.
Outcome RunChild(ChildCommand command);

// Starts a server as a child and waits until it accepts TCP connections on
// address:port (a connection is opened and closed again). Fails when it does
// not start, exits first, or does not listen within `limit`; the error then
// holds its captured output and the content of each file in `logs`.
platform::ErrorOr<std::unique_ptr<ChildProcess>> StartServer(
    ChildCommand command, const std::string& address, int port, const std::vector<std::string>& logs = {},
    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace virelle::testing
