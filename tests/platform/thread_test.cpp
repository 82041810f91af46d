#include "platform/os/thread.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace virelle::platform {
namespace {

// The stack the calling thread has: on Windows the address range reserved
// for it, which is what a wide scan runs out of.
size_t currentStackSize() {
#ifdef _WIN32
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<size_t>(high - low);
#else
  size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
#endif
}

// The least a thread reserves whatever it asks for. Windows reserves in
// steps of 64 KiB, but Wine, which runs the Windows tests, never less than
// 1 MiB.
#ifdef _WIN32
constexpr size_t kLeastStack = size_t{1} << 20;
#else
constexpr size_t kLeastStack = 0;
#endif

TEST(Thread, RunsTheBodyWithTheRequestedStack) {
  for (const size_t requested : {size_t{256} << 10, size_t{1} << 20, size_t{4} << 20}) {
    SCOPED_TRACE(requested);
    size_t seen = 0;
    ErrorOr<Thread> thread = Thread::Start(requested, [&] { seen = currentStackSize(); });
    ASSERT_TRUE(thread.ok()) << thread.error().message();
    EXPECT_TRUE(thread->joinable());
    thread->Join();
    EXPECT_FALSE(thread->joinable());
    EXPECT_GE(seen, requested);
#ifndef __SANITIZE_THREAD__
    // ThreadSanitizer enlarges every stack it is asked for by its own share,
    // so only the lower bound holds there.
    EXPECT_LT(seen, std::max(requested, kLeastStack) + (size_t{64} << 10));
#endif
  }
}

TEST(Thread, DestroyingOrReplacingJoins) {
  std::atomic<int> finished{0};
  auto slowBody = [&] {
    // Long enough that an owner which did not join would be gone first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished.fetch_add(1);
  };
  {
    ErrorOr<Thread> thread = Thread::Start(size_t{256} << 10, slowBody);
    ASSERT_TRUE(thread.ok()) << thread.error().message();
  }
  EXPECT_EQ(finished.load(), 1);

  ErrorOr<Thread> first = Thread::Start(size_t{256} << 10, slowBody);
  ASSERT_TRUE(first.ok()) << first.error().message();
  Thread owner = std::move(*first);
  EXPECT_FALSE(first->joinable());
  EXPECT_TRUE(owner.joinable());
  owner = Thread();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_FALSE(owner.joinable());
  owner.Join();  // nothing to join: no effect
}

TEST(Thread, RefusalIsAnErrorValue) {
  // No system reserves a petabyte of stack, so the start must fail, and
  // the body must never run.
  bool ran = false;
  ErrorOr<Thread> thread = Thread::Start(size_t{1} << 50, [&] { ran = true; });
  ASSERT_FALSE(thread.ok());
  EXPECT_EQ(thread.error().message().rfind("start thread: ", 0), 0u) << thread.error().message();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace virelle::platform
