// A Context carries one operation's absolute deadline, its cancellation and
// typed values down a call chain. Contexts are immutable; deriving a child
// narrows the deadline or adds a value or a cancel switch, and the child keeps
// everything of its parent.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/wakeup.h"

namespace virelle::platform {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The error of a context that was cancelled ("context canceled").
const Error& ErrContextCanceled();
// The error of a context whose deadline passed ("context deadline exceeded").
const Error& ErrDeadlineExceeded();

// The error of a wait that reached its deadline ("i/o timeout").
const Error& ErrIOTimeout();
// The error of a wait cut short by cancellation ("operation was canceled").
const Error& ErrOperationCanceled();

// Returns the error a wait reports once its context has ended with `ctxErr`:
// "i/o timeout" wrapping ErrIOTimeout() and ErrDeadlineExceeded(), or "operation was
// canceled" wrapping ErrOperationCanceled() and ErrContextCanceled().
Error ContextWaitError(const Error& ctxErr);

// Waits that must look for a cancel function's call wake at least this
// often; a wake-up (WithWakeup) needs no such look, its handle ends the wait.
inline constexpr std::chrono::milliseconds kCancelPollInterval{100};

using CancelFunc = std::function<void()>;

// Returns `from` + `timeout`, held at the clock's limits instead of
// overflowing: a timeout longer than the clock can count (the largest
// duration, or hours that reach past the clock's end from today's uptime)
// means no practical deadline, never one in the past.
Clock::time_point DeadlineAfter(Duration timeout, Clock::time_point from = Clock::now());

class Context {
 public:
  // The root context: no deadline, never cancelled, no values.
  static Context Background();

  // A child whose deadline is `timeout` from now, or the parent's if earlier.
  Context WithTimeout(Duration timeout) const;
  // A child whose deadline is `deadline`, or the parent's if earlier.
  Context WithDeadline(Clock::time_point deadline) const;
  // A child and the function that cancels it (and everything derived from it).
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child cancelled when `wakeup` fires. Waits watch its handle, so they
  // end as it fires and never wake to look for it.
  Context WithWakeup(std::shared_ptr<Wakeup> wakeup) const;

  // A child that carries `value` under the tag type Key (Key::type is the
  // value's type). Only code that can name Key can set or read the value.
  template <class Key>
  Context With(typename Key::type value) const {
    return WithValue(std::type_index(typeid(Key)), std::any(std::move(value)));
  }
  // The value stored under Key by the nearest context that stores one, or
  // nullptr.
  template <class Key>
  const typename Key::type* Value() const {
    const std::any* found = FindValue(std::type_index(typeid(Key)));
    return found ? std::any_cast<typename Key::type>(found) : nullptr;
  }

  // None while the context is live; ErrContextCanceled() or ErrDeadlineExceeded()
  // once it has ended.
  Error err() const;
  // The deadline, if any.
  std::optional<Clock::time_point> deadline() const;
  // True iff something besides the deadline can end the context: a cancel
  // function or a wake-up somewhere in the chain.
  bool CanBeCancelled() const;
  // True iff some context in the chain has a cancel function, which a wait
  // can only notice by waking from time to time (kCancelPollInterval).
  bool CancelNeedsPolling() const;
  // The handles of the wake-ups in the chain, for a wait to watch beside its
  // own descriptor.
  std::vector<WaitHandle> WaitHandles() const;

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::optional<Clock::time_point> deadline;  // effective: never later than the parent's
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::shared_ptr<Wakeup> wakeup;
    std::optional<std::type_index> key;
    std::any value;
  };
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Context WithValue(std::type_index key, std::any value) const;
  const std::any* FindValue(std::type_index key) const;

  std::shared_ptr<const Node> node_;
};

}  // namespace virelle::platform
