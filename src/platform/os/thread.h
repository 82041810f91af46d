// Threads started with a chosen stack size. A wide scan runs thousands of
// workers at once; with the system's default stack reservation (often 8 MiB
// each) they would exhaust the address space long before the sockets run
// out, and std::thread offers no way to ask for less.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/base/error.h"

namespace virelle::platform {

// A joinable thread of the operating system. Destroying or overwriting a
// Thread that still runs joins it first, so a thread never outlives its
// owner on any path.
class Thread {
 public:
  // A Thread that runs nothing.
  Thread();
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread whose stack holds `stackSize` bytes (a
  // size the system cannot use, such as one below its minimum, leaves the
  // system's default). When the system refuses another thread the error
  // says why, and nothing was started.
  static ErrorOr<Thread> Start(size_t stackSize, std::function<void()> body);

  // True iff a thread was started and not yet joined.
  bool joinable() const { return native_ != nullptr; }
  // Waits for the thread to finish; does nothing when none runs.
  void Join();

 private:
  struct Native;  // the system's handle, defined by the system's file
  struct NativeDeleter {
    void operator()(Native* native) const;
  };
  using NativePtr = std::unique_ptr<Native, NativeDeleter>;

  // The system's calls (thread_<system>.cpp): starting a thread that runs
  // internal::RunThreadBody(body), and waiting for one to end, after which
  // its handle is released.
  static ErrorOr<NativePtr> StartNative(size_t stackSize, void* body);
  static void JoinNative(Native& native);

  NativePtr native_;
};

}  // namespace virelle::platform
