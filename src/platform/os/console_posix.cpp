// The system calls under the console on POSIX systems.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/os/errno_text.h"
#include "platform/os/internal/console.h"
#include "platform/os/limits.h"

namespace virelle::platform::internal {

StreamIO WriteToStream(int fd, const char* data, size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? StreamIO{-1, errno} : StreamIO{static_cast<long>(n), 0};
}

std::string StreamErrorText(int err) { return ErrnoText(err); }

bool StreamIsTerminal(int fd) { return ::isatty(fd) == 1; }

size_t StreamTerminalColumns(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

unsigned SetUpConsole() {
  // Sends on sockets already say MSG_NOSIGNAL; this covers the standard
  // streams when they are pipes.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  return 0;
}

void RestoreConsole(unsigned) {}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  // POSIX hands the arguments over as bytes; they are taken as UTF-8 as they
  // are, like file names.
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace virelle::platform::internal
