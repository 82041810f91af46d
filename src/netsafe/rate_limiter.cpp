#include "netsafe/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/os/wait.h"

namespace virelle::netsafe {

using platform::Clock;

namespace {

struct RateLimiterKey {
  using type = std::shared_ptr<RateLimiter>;
};

}  // namespace

RateLimiter::RateLimiter(int64_t perSecond)
    : perSecond_(perSecond),
      interval_(std::chrono::duration_cast<platform::Duration>(std::chrono::seconds(1)) / std::max<int64_t>(perSecond, 1)) {}

platform::Error RateLimiter::Wait(const platform::Context& ctx) {
  // A start is taken only at the moment it happens, so starts stay 1/N
  // second apart however late a sleeper wakes; the waiters for one start
  // wake together and all but one sleep again.
  for (;;) {
    if (platform::Error e = ctx.err()) return e;
    Clock::time_point free;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const Clock::time_point now = Clock::now();
      if (now >= next_) {
        next_ = now + interval_;
        return platform::Error();
      }
      free = next_;
    }
    if (platform::Error e = platform::WaitUntil(ctx, free)) return e;
  }
}

platform::Context ContextWithRateLimiter(const platform::Context& parent, std::shared_ptr<RateLimiter> limiter) {
  return parent.With<RateLimiterKey>(std::move(limiter));
}

RateLimiter* RateLimiterFromContext(const platform::Context& ctx) {
  const std::shared_ptr<RateLimiter>* limiter = ctx.Value<RateLimiterKey>();
  return limiter ? limiter->get() : nullptr;
}

}  // namespace virelle::netsafe
