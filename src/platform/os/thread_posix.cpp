#include "platform/os/thread.h"

#include <pthread.h>

#include <cerrno>
#include <new>

#include "platform/base/io.h"
#include "platform/os/errno_text.h"

namespace virelle::platform {

struct Thread::Native {
  pthread_t thread;
};

namespace {

void* threadMain(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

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
  std::unique_ptr<Native> native(new (std::nothrow) Native{});
  std::unique_ptr<std::function<void()>> owned(new (std::nothrow) std::function<void()>(std::move(body)));
  if (!native || !owned) return Errorf("start thread: %s", ErrnoText(ENOMEM));

  pthread_attr_t attr;
  const bool haveAttr = pthread_attr_init(&attr) == 0;
  // A size the system does not accept (below its minimum) leaves the
  // default in place rather than failing the start.
  if (haveAttr) pthread_attr_setstacksize(&attr, stackSize);
  const int rc = pthread_create(&native->thread, haveAttr ? &attr : nullptr, threadMain, owned.get());
  if (haveAttr) pthread_attr_destroy(&attr);
  if (rc != 0) return Errorf("start thread: %s", ErrnoText(rc));
  owned.release();  // the new thread owns the body now

  Thread started;
  started.native_ = std::move(native);
  return started;
}

void Thread::Join() {
  if (!native_) return;
  pthread_join(native_->thread, nullptr);
  native_.reset();
}

}  // namespace virelle::platform
