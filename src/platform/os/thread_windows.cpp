#include "platform/os/thread.h"

#include <process.h>
#include <windows.h>

#include <cerrno>
#include <limits>

#include "platform/os/errno_text.h"
#include "platform/os/internal/error_windows.h"
#include "platform/base/io.h"

namespace virelle::platform {

struct Thread::Native {
  HANDLE thread;
};

namespace {

unsigned __stdcall threadMain(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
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
  // _beginthreadex takes the size as an unsigned int; a larger one would wrap.
  if (stackSize > std::numeric_limits<unsigned>::max()) {
    return Errorf("start thread: %s", internal::WindowsErrorText(ERROR_NOT_ENOUGH_MEMORY));
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // The size is what the thread reserves, not what it commits at once: by
  // default Windows reserves the executable's stack size (from the link)
  // for every thread whatever is asked, and thousands of workers would
  // each hold that much address space. _beginthreadex, unlike CreateThread,
  // sets up the C runtime for the thread.
  const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackSize), threadMain, owned.get(),
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    const DWORD code = GetLastError();
    return Errorf("start thread: %s", code != 0 ? internal::WindowsErrorText(code) : ErrnoText(errno));
  }
  owned.release();  // the new thread owns the body now

  Thread started;
  started.native_ = std::make_unique<Native>(Native{reinterpret_cast<HANDLE>(handle)});
  return started;
}

void Thread::Join() {
  if (!native_) return;
  WaitForSingleObject(native_->thread, INFINITE);
  CloseHandle(native_->thread);
  native_.reset();
}

}  // namespace virelle::platform
