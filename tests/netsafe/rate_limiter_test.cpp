#include "netsafe/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/wakeup.h"

namespace virelle::netsafe {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Context;

// Starts taken from many threads at once come one interval apart: a burst
// of one, so any span of t seconds holds at most 1 + N·t of them.
TEST(RateLimiter, SpacesStartsFromManyThreads) {
  constexpr int64_t kPerSecond = 50;
  constexpr int kStarts = 24;
  RateLimiter limiter(kPerSecond);
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kStarts / 8; ++i) {
        ASSERT_TRUE(limiter.Wait(Context::Background()).ok());
        std::lock_guard<std::mutex> lock(mu);
        starts.push_back(Clock::now());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(starts.size(), static_cast<size_t>(kStarts));
  std::sort(starts.begin(), starts.end());
  // The clock is read after the wait returns, so a start may be recorded a
  // little late, never early: the whole series spans at least its intervals.
  const auto interval = std::chrono::nanoseconds(1s) / kPerSecond;
  EXPECT_GE(starts.back() - starts.front(), interval * (kStarts - 1) - 2ms);
  EXPECT_EQ(limiter.PerSecond(), kPerSecond);
}

// A wait ends with its context: at a deadline and at a wake-up, well before
// the start it waited for, and taking no start.
TEST(RateLimiter, WaitEndsWithTheContext) {
  RateLimiter limiter(1);  // one start a second: the second caller waits
  ASSERT_TRUE(limiter.Wait(Context::Background()).ok());

  const Context soon = Context::Background().WithTimeout(50ms);
  EXPECT_TRUE(limiter.Wait(soon).Is(platform::ErrDeadlineExceeded()));

  platform::ErrorOr<std::shared_ptr<platform::Wakeup>> wakeup = platform::Wakeup::Make();
  ASSERT_TRUE(wakeup.ok()) << wakeup.error().message();
  std::jthread firer([w = *wakeup] {
    std::this_thread::sleep_for(50ms);
    w->Fire();
  });
  EXPECT_TRUE(limiter.Wait(Context::Background().WithWakeup(*wakeup)).Is(platform::ErrContextCanceled()));
}

// The limiter a context carries is found through its children, and a context
// without one has none.
TEST(RateLimiter, TravelsWithTheContext) {
  auto limiter = std::make_shared<RateLimiter>(10);
  const Context with = ContextWithRateLimiter(Context::Background(), limiter);
  EXPECT_EQ(RateLimiterFromContext(with.WithTimeout(1s)), limiter.get());
  EXPECT_EQ(RateLimiterFromContext(Context::Background()), nullptr);
  EXPECT_EQ(RateLimiterFromContext(ContextWithRateLimiter(Context::Background(), nullptr)), nullptr);
}

}  // namespace
}  // namespace virelle::netsafe
