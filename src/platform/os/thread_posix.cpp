// The system's calls under Thread on POSIX systems: pthreads with a chosen
// stack size.
#include <pthread.h>

#include <cerrno>
#include <new>

#include "platform/os/errno_text.h"
#include "platform/os/internal/thread.h"
#include "platform/os/thread.h"

namespace virelle::platform {

struct Thread::Native {
  pthread_t thread;
};

namespace {

void* threadMain(void* body) {
  internal::RunThreadBody(body);
  return nullptr;
}

}  // namespace

void Thread::NativeDeleter::operator()(Native* native) const { delete native; }

ErrorOr<Thread::NativePtr> Thread::StartNative(size_t stackSize, void* body) {
  NativePtr native(new (std::nothrow) Native{});
  if (!native) return Error::New(ErrnoText(ENOMEM));
  pthread_attr_t attr;
  const bool haveAttr = pthread_attr_init(&attr) == 0;
  // A size the system does not accept (below its minimum) leaves the
  // default in place rather than failing the start.
  if (haveAttr) pthread_attr_setstacksize(&attr, stackSize);
  const int rc = pthread_create(&native->thread, haveAttr ? &attr : nullptr, threadMain, body);
  if (haveAttr) pthread_attr_destroy(&attr);
  if (rc != 0) return Error::New(ErrnoText(rc));
  return native;
}

void Thread::JoinNative(Native& native) { pthread_join(native.thread, nullptr); }

}  // namespace virelle::platform
