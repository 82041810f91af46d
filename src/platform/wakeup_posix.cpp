#include "platform/wakeup.h"

#include "platform/io.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace virelle::platform {

ErrorOr<std::shared_ptr<Wakeup>> Wakeup::Make() {
  // Non-blocking: a counter at its maximum must not block Fire, and nobody
  // ever reads it, so it stays readable once written.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Errorf("eventfd: %s", ErrnoText(errno));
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
