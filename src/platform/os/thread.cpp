// Threads on every system: ownership, moves and joins, written once over
// the system's start and join calls (thread_<system>.cpp).
#include "platform/os/thread.h"

#include <cerrno>
#include <new>

#include "platform/base/io.h"
#include "platform/os/errno_text.h"
#include "platform/os/internal/thread.h"

namespace virelle::platform {

namespace internal {

void RunThreadBody(void* body) {
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
  (*owned)();
}

}  // namespace internal

Thread::Thread() = default;
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    native_ = std::move(other.native_);
  }
  return *this;
}

Thread::~Thread() { Join(); }

ErrorOr<Thread> Thread::Start(size_t stackSize, std::function<void()> body) {
  // Memory running out is one more way for the system to refuse a thread,
  // and it is reported the same way.
  std::unique_ptr<std::function<void()>> owned(new (std::nothrow) std::function<void()>(std::move(body)));
  if (!owned) return Errorf("start thread: %s", ErrnoText(ENOMEM));
  ErrorOr<NativePtr> native = StartNative(stackSize, owned.get());
  if (!native.ok()) return Errorf("start thread: %w", native.error());
  owned.release();  // the new thread owns the body now

  Thread started;
  started.native_ = std::move(*native);
  return started;
}

void Thread::Join() {
  if (!native_) return;
  JoinNative(*native_);
  native_.reset();
}

}  // namespace virelle::platform
