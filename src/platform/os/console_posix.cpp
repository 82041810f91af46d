#include "platform/os/console.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/os/errno_text.h"
#include "platform/os/limits.h"

namespace virelle::platform {

namespace {

// Writes to a descriptor it does not own, retrying interrupted and partial
// writes until everything is taken or an error occurs.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteResult Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, Errorf("write: %s", ErrnoText(errno))};
      }
      if (n == 0) return {done, ErrShortWrite()};
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }
  bool IsTerminal() const override { return ::isatty(fd_) == 1; }

 private:
  int fd_;
};

// Reads from a descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ReadResult Read(char* buffer, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {0, Errorf("read: %s", ErrnoText(errno))};
      }
      if (n == 0) return {0, ErrEndOfFile()};
      return {static_cast<size_t>(n), Error()};
    }
  }

 private:
  int fd_;
};

}  // namespace

struct Console::Streams {
  FdReader in{STDIN_FILENO};
  FdWriter out{STDOUT_FILENO};
  FdWriter err{STDERR_FILENO};
};

Console::Console(int argc, char** argv) : streams_(std::make_unique<Streams>()) {
  // Sends on sockets already say MSG_NOSIGNAL; this covers the standard
  // streams when they are pipes.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  // POSIX hands the arguments over as bytes; they are taken as UTF-8 as they
  // are, like file names.
  if (argc > 1) args_.assign(argv + 1, argv + argc);
}

Console::~Console() = default;

Reader& Console::In() { return streams_->in; }
Writer& Console::Out() { return streams_->out; }
Writer& Console::Err() { return streams_->err; }

}  // namespace virelle::platform
