// The system's calls under Thread on Windows: _beginthreadex with a chosen
// stack reservation.
#include <process.h>
#include <windows.h>

#include <cerrno>
#include <limits>
#include <new>

#include "platform/os/errno_text.h"
#include "platform/os/internal/error_windows.h"
#include "platform/os/internal/thread.h"
#include "platform/os/thread.h"

namespace virelle::platform {

struct Thread::Native {
  HANDLE thread;
};

namespace {

unsigned __stdcall threadMain(void* body) {
  internal::RunThreadBody(body);
  return 0;
}

}  // namespace

void Thread::NativeDeleter::operator()(Native* native) const { delete native; }

ErrorOr<Thread::NativePtr> Thread::StartNative(size_t stackSize, void* body) {
  // _beginthreadex takes the size as an unsigned int; a larger one would wrap.
  NativePtr native(new (std::nothrow) Native{});
  if (!native || stackSize > std::numeric_limits<unsigned>::max()) {
    return Error::New(internal::WindowsErrorText(ERROR_NOT_ENOUGH_MEMORY));
  }
  // The size is what the thread reserves, not what it commits at once: by
  // default Windows reserves the executable's stack size (from the link)
  // for every thread whatever is asked, and thousands of workers would
  // each hold that much address space. _beginthreadex, unlike CreateThread,
  // sets up the C runtime for the thread.
  const uintptr_t handle =
      _beginthreadex(nullptr, static_cast<unsigned>(stackSize), threadMain, body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    const DWORD code = GetLastError();
    return Error::New(code != 0 ? internal::WindowsErrorText(code) : ErrnoText(errno));
  }
  native->thread = reinterpret_cast<HANDLE>(handle);
  return native;
}

void Thread::JoinNative(Native& native) {
  WaitForSingleObject(native.thread, INFINITE);
  CloseHandle(native.thread);
}

}  // namespace virelle::platform
