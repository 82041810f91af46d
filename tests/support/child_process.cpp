#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace virelle::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How much of each stream a failure message shows: its end, where the reason
// usually is.
constexpr size_t kShownTail = 16 * 1024;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A pipe whose ends are close-on-exec and numbered above 2, so that setting
// up descriptors 0-2 in the child can never overwrite one of them.
platform::Error makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return platform::Errorf("pipe: %s", std::strerror(errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > 2) continue;
    UniqueFd moved(::fcntl(end.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved.valid()) return platform::Errorf("fcntl: %s", std::strerror(errno));
    end = std::move(moved);
  }
  readEnd = std::move(ends[0]);
  writeEnd = std::move(ends[1]);
  return {};
}

// write() that cannot raise SIGPIPE in this process when the child has closed
// its end: the signal, which goes to the writing thread, is blocked around the
// call and taken back if the call raised it.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, old, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !alreadyPending) {
    timespec zero{};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Owns the spawn attributes and file actions.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::vector<std::string> environmentFor(const Environment& env) {
  std::vector<std::string> vars;
  auto replaced = [&](std::string_view var) {
    std::string_view name = var.substr(0, var.find('='));
    return env.set.count(std::string(name)) > 0 ||
           std::find(env.unset.begin(), env.unset.end(), name) != env.unset.end();
  };
  if (env.inherit) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (!replaced(*e)) vars.emplace_back(*e);
    }
  }
  for (const auto& [name, value] : env.set) vars.push_back(name + "=" + value);
  return vars;
}

std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    bool plain = !arg.empty() && arg.find_first_of(" \t\n'\"\\$*?;&|<>()") == std::string::npos;
    line += plain ? arg : "'" + arg + "'";
  }
  return line;
}

void appendTail(std::string& to, const char* name, const std::string& text) {
  to += "\n--- ";
  to += name;
  if (text.size() > kShownTail) {
    to += " (last " + std::to_string(kShownTail) + " of " + std::to_string(text.size()) + " bytes)";
  }
  to += " ---\n";
  to += text.size() > kShownTail ? text.substr(text.size() - kShownTail) : text;
}

// True iff a TCP connection to address:port is accepted (and closed again).
bool accepts(const std::string& address, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  if (::inet_pton(AF_INET, address.c_str(), &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof sin;
  } else if (::inet_pton(AF_INET6, address.c_str(), &sin6.sin6_addr) == 1) {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof sin6;
  } else {
    return false;
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

}  // namespace

std::string Outcome::Describe() const {
  std::string text = "`" + commandLine(argv) + "` ";
  if (!started) {
    text += "did not start";
  } else if (timedOut) {
    text += "was killed at its deadline";
  } else if (exited) {
    text += "exited with status " + std::to_string(status);
  } else {
    text += "died of signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  appendTail(text, "stdout", out);
  appendTail(text, "stderr", err);
  return text;
}

std::ostream& operator<<(std::ostream& os, const Outcome& outcome) { return os << outcome.Describe(); }

ChildProcess::ChildProcess(ChildCommand command) : command_(std::move(command)) {}

platform::ErrorOr<std::unique_ptr<ChildProcess>> ChildProcess::Start(ChildCommand command) {
  if (command.argv.empty()) return platform::Error::New("no program to start");
  std::unique_ptr<ChildProcess> child(new ChildProcess(std::move(command)));
  const ChildCommand& s = child->command_;
  SpawnSetup setup;
  UniqueFd childIn, childOut, childErr;  // the child's pipe ends, closed here once it has them

  switch (s.in.kind_) {
    case Input::Kind::kBytes:
      if (platform::Error e = makePipe(childIn, child->in_)) return e;
      ::fcntl(child->in_.get(), F_SETFL, O_NONBLOCK);
      posix_spawn_file_actions_adddup2(&setup.actions, childIn.get(), 0);
      break;
    case Input::Kind::kFile:
      posix_spawn_file_actions_addopen(&setup.actions, 0, s.in.text_.c_str(), O_RDONLY, 0);
      break;
    case Input::Kind::kClosed: posix_spawn_file_actions_addclose(&setup.actions, 0); break;
    case Input::Kind::kInherit: break;
  }

  auto route = [&](int target, const Output& o, UniqueFd& ours, UniqueFd& theirs) -> platform::Error {
    switch (o.kind_) {
      case Output::Kind::kCapture:
        if (platform::Error e = makePipe(ours, theirs)) return e;
        if (o.pipeSize_ > 0 && ::fcntl(theirs.get(), F_SETPIPE_SZ, o.pipeSize_) < 0) {
          return platform::Errorf("F_SETPIPE_SZ: %s", std::strerror(errno));
        }
        // A reader that takes nothing is gone before the child writes.
        if (o.keep_ == 0) ours.reset();
        posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), target);
        break;
      case Output::Kind::kFile:
        posix_spawn_file_actions_addopen(&setup.actions, target, o.path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        break;
      case Output::Kind::kClosed: posix_spawn_file_actions_addclose(&setup.actions, target); break;
      case Output::Kind::kInherit: break;
      case Output::Kind::kSameAsOut:
        if (target != 2) return platform::Error::New("only standard error can go where standard output goes");
        posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
        break;
    }
    return {};
  };
  if (platform::Error e = route(1, s.out, child->out_fd_, childOut)) return e;
  if (platform::Error e = route(2, s.err, child->err_fd_, childErr)) return e;

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv = s.argv;
  std::vector<std::string> env = environmentFor(s.env);
  std::vector<char*> cargv = cStrings(argv);
  std::vector<char*> cenv = cStrings(env);
  bool searchPath = argv[0].find('/') == std::string::npos;
  int rc = searchPath ? ::posix_spawnp(&child->pid_, cargv[0], &setup.actions, &setup.attr, cargv.data(), cenv.data())
                      : ::posix_spawn(&child->pid_, cargv[0], &setup.actions, &setup.attr, cargv.data(), cenv.data());
  if (rc != 0) {
    child->pid_ = -1;
    return platform::Errorf("cannot start %s: %s", argv[0], std::strerror(rc));
  }
  child->started_ = Clock::now();
  if (s.in.kind_ == Input::Kind::kBytes && s.in.text_.empty()) child->in_.reset();
  return child;
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::exited() {
  if (reaped_) return true;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

bool ChildProcess::Running() { return pid_ > 0 && !exited(); }

bool ChildProcess::pump(const std::function<bool()>& done, Clock::time_point until) {
  for (;;) {
    if (done && done()) return true;
    bool open = streamsOpen();
    if (!open && exited()) return false;
    Clock::time_point now = Clock::now();
    if (now >= until) return false;
    // Round up, so that a wait never spins on a zero timeout.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    // Without a stream to wake on, the only news is the child's exit; `done`
    // may hang on the world outside.
    if (!open) wait = std::min<std::chrono::milliseconds>(wait, 10ms);
    if (done) wait = std::min<std::chrono::milliseconds>(wait, 20ms);

    pollfd fds[3];
    nfds_t n = 0;
    int inIndex = -1, outIndex = -1, errIndex = -1;
    if (in_.valid()) inIndex = static_cast<int>(n), fds[n++] = {in_.get(), POLLOUT, 0};
    if (out_fd_.valid()) outIndex = static_cast<int>(n), fds[n++] = {out_fd_.get(), POLLIN, 0};
    if (err_fd_.valid()) errIndex = static_cast<int>(n), fds[n++] = {err_fd_.get(), POLLIN, 0};
    int ready = ::poll(n > 0 ? fds : nullptr, n, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      return false;
    }
    if (ready <= 0) continue;

    if (inIndex >= 0 && fds[inIndex].revents != 0) {
      const std::string& bytes = command_.in.text_;
      ssize_t w = writeWithoutSigpipe(in_.get(), bytes.data() + written_, bytes.size() - written_);
      if (w > 0) written_ += static_cast<size_t>(w);
      // Everything written, or the child will take no more: end of file.
      if (written_ == bytes.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) in_.reset();
    }
    auto drain = [](UniqueFd& fd, short revents, const Output& output, std::string& sink) {
      if (!fd.valid() || revents == 0) return;
      char buf[65536];
      size_t room = std::min(sizeof buf, output.keep_ - sink.size());
      ssize_t got = ::read(fd.get(), buf, room);
      if (got > 0) sink.append(buf, static_cast<size_t>(got));
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN) || sink.size() >= output.keep_) fd.reset();
    };
    if (outIndex >= 0) drain(out_fd_, fds[outIndex].revents, command_.out, out_);
    if (errIndex >= 0) drain(err_fd_, fds[errIndex].revents, command_.err, err_);
  }
}

bool ChildProcess::ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return done && done();
  return pump(done, Clock::now() + limit);
}

void ChildProcess::reap() {
  if (pid_ <= 0 || reaped_) return;
  // Until the leader is reaped its id cannot be reused, so the group is
  // still this child's: nothing it left behind in it outlives it.
  ::kill(-pid_, SIGKILL);
  struct rusage usage {};
  while (::wait4(pid_, &wait_status_, 0, &usage) < 0 && errno == EINTR) {
  }
  peak_kib_ = usage.ru_maxrss;
  reaped_ = true;
  in_.reset();
  out_fd_.reset();
  err_fd_.reset();
}

Outcome ChildProcess::Wait() {
  Outcome o;
  o.argv = command_.argv;
  if (pid_ <= 0) return o;
  o.started = true;
  if (!reaped_) {
    pump(nullptr, started_ + command_.deadline);
    if (streamsOpen() || !exited()) {
      timed_out_ = true;
      ::kill(-pid_, SIGKILL);
      // The group is gone; only something that left it could still hold a
      // pipe, and what is already in them is worth a moment.
      pump(nullptr, Clock::now() + 1s);
    }
    reap();
  }
  o.timedOut = timed_out_;
  o.exited = WIFEXITED(wait_status_);
  if (o.exited) o.status = WEXITSTATUS(wait_status_);
  if (WIFSIGNALED(wait_status_)) o.signal = WTERMSIG(wait_status_);
  o.peakKiB = peak_kib_;
  o.out = out_;
  o.err = err_;
  if (o.timedOut) {
    ADD_FAILURE() << "deadline of " << command_.deadline.count() << " ms passed: " << o;
  }
  return o;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) return;
  if (!exited()) {
    ::kill(-pid_, SIGTERM);
    pump(nullptr, Clock::now() + grace);
  }
  reap();
}

Outcome RunChild(ChildCommand command) {
  std::vector<std::string> argv = command.argv;
  auto child = ChildProcess::Start(std::move(command));
  if (!child.ok()) {
    ADD_FAILURE() << child.error().message();
    Outcome o;
    o.argv = std::move(argv);
    return o;
  }
  return (*child)->Wait();
}

platform::ErrorOr<std::unique_ptr<ChildProcess>> StartServer(ChildCommand command, const std::string& address, int port,
                                                             const std::vector<std::string>& logs,
                                                             std::chrono::milliseconds limit) {
  std::string program = command.argv.empty() ? "" : command.argv[0];
  auto started = ChildProcess::Start(std::move(command));
  if (!started.ok()) return started.error();
  std::unique_ptr<ChildProcess> server = std::move(started).value();
  bool exitedFirst = false;
  bool listening = server->ReadUntil(
      [&] {
        if (accepts(address, port)) return true;
        exitedFirst = !server->Running();
        return exitedFirst;
      },
      limit);
  if (listening && !exitedFirst) return server;
  std::string output = server->out() + server->err();
  for (const std::string& log : logs) output += readFile(log);
  return exitedFirst ? platform::Errorf("%s exited: %s", program, output)
                     : platform::Errorf("%s does not listen on %s:%d: %s", program, address, port, output);
}

}  // namespace virelle::testing
