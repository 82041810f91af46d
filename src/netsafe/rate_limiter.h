// The start rate of connection attempts, shared by every worker of a run, so
// that a scan of a provider's neighbourhood never opens more connections per
// second than the operator allowed, whatever the concurrency.
//
// It is a token bucket of one token refilled every 1/N second: a burst of
// one, so starts are spaced at least 1/N second apart and any span of t
// seconds holds at most 1 + N·t of them (N + 1 in any one-second window,
// N in a half-open one). Waiting callers sleep; none spins.
//
// Who takes a token: whoever starts a connection. A probe takes one before
// its dial and before its clock starts, so the wait never eats into its
// timeout; the guarded dialer takes one more for every further candidate
// address it tries within one dial; any other handshake a probe starts (an
// extra inspection, say) takes one through Wait before it dials.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace virelle::netsafe {

class RateLimiter {
 public:
  // A limiter of `perSecond` starts per second; callers guarantee >= 1.
  explicit RateLimiter(int64_t perSecond);

  // Waits for the next start and takes it. Returns none when the caller may
  // start, or ctx.err() when the context ended first (its wake-up fired, its
  // deadline passed): the caller then starts nothing. Safe from any thread.
  platform::Error Wait(const platform::Context& ctx);

  // Returns the starts allowed per second.
  int64_t PerSecond() const { return perSecond_; }

 private:
  const int64_t perSecond_;
  const platform::Duration interval_;
  std::mutex mu_;
  // The earliest moment the next start may happen; guarded by mu_.
  platform::Clock::time_point next_{};
};

// Returns a child of `parent` that carries `limiter` (none: no limit) for
// the guarded dialer's further candidates.
platform::Context ContextWithRateLimiter(const platform::Context& parent, std::shared_ptr<RateLimiter> limiter);

// Returns the limiter stored by the nearest context that stores one, or
// nullptr.
RateLimiter* RateLimiterFromContext(const platform::Context& ctx);

}  // namespace virelle::netsafe
