#include "platform/base/wakeup.h"

#include "platform/base/io.h"
#include "platform/os/errno_text.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace virelle::platform {

ErrorOr<std::shared_ptr<Wakeup>> Wakeup::Make() {
  // Non-blocking: a counter at its maximum must not block Fire, and nobody
  // ever reads it, so it stays readable once written.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Errorf("eventfd: %s", ErrnoText(errno));
  // A process started with a standard stream closed would otherwise get
  // its wake-up there, and the results meant for that stream would go into
  // the counter instead of failing as writes to a closed stream.
  if (fd <= 2) {
    const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    if (above < 0) return Errorf("eventfd: %s", ErrnoText(saved));
    fd = above;
  }
  return std::shared_ptr<Wakeup>(new Wakeup(fd));
}

Wakeup::~Wakeup() { ::close(handle_); }

void Wakeup::Fire() {
  fired_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // Only write(2) and the atomic store above: both are async-signal-safe.
  const int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(handle_, &one, sizeof one);
  errno = saved;
}

}  // namespace virelle::platform
