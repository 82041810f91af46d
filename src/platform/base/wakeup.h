// A one-shot wake-up for waits: once fired it stays fired, and its handle is
// ready for good, so a wait that watches the handle beside its own descriptor
// ends at once instead of looking for a cancellation on a timer. Waits with
// nothing to watch keep sleeping until their deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/base/error.h"

namespace virelle::platform {

// What a wait watches: a descriptor on POSIX systems; on Windows a socket,
// since select and WSAPoll watch nothing else.
#ifdef _WIN32
using WaitHandle = std::uintptr_t;  // SOCKET
#else
using WaitHandle = int;
#endif

class Wakeup {
 public:
  // Returns a new wake-up that has not fired. Fails when the system cannot
  // make its handle (no descriptor left).
  static ErrorOr<std::shared_ptr<Wakeup>> Make();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Fires it. Safe to call from a signal handler, from any thread and more
  // than once.
  void Fire();
  // True iff Fire has been called.
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // The handle a wait watches: it polls readable once fired.
  WaitHandle Handle() const { return handle_; }

 private:
  explicit Wakeup(WaitHandle handle) : handle_(handle) {}

  std::atomic<bool> fired_{false};
  WaitHandle handle_;
};

}  // namespace virelle::platform
