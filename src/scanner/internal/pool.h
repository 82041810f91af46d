// The batch scan's bounded pool of workers. Each worker pulls its next task
// itself until there is none, so the pool needs no list of tasks, no index
// and no counter of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace virelle::scanner {

// The stack size of a pool worker: enough for a probe (TLS handshake, name
// lookup, certificate checks) with a wide margin, small enough that thousands
// of workers fit. Sanitizer builds get more, since their frames are larger.
size_t workerStackSize();

// Runs `drain` on `threads` threads at once (at least one) and returns once
// every run has returned. When the system refuses more threads, the ones
// already running do the work; when it refuses all, `drain` runs on the
// calling thread. While the calling thread waits for the workers it calls
// `whileWaiting` every `interval` (not when it runs `drain` itself).
void runWorkers(size_t threads, const std::function<void()>& drain, const std::function<void()>& whileWaiting = {},
                std::chrono::milliseconds interval = std::chrono::seconds(1));

// Runs work(task) for every task next() gives, on at most `concurrency`
// threads at a time (at least one) and no more threads than `tasks`, the
// number of tasks expected. Each worker loops `while (auto task = next())`,
// so next() is called from several threads at once and must be safe for
// that; it returns an empty optional once there is nothing left. Returns
// only after every call has returned. Meanwhile the calling thread calls
// `whileWaiting` every `interval`, as runWorkers does.
template <class Next, class Work>
void runPool(size_t tasks, int64_t concurrency, Next&& next, Work&& work,
             const std::function<void()>& whileWaiting = {},
             std::chrono::milliseconds interval = std::chrono::seconds(1)) {
  if (tasks == 0) return;
  // A pool without threads could never finish; the callers guarantee at
  // least one, and one is what a smaller value gets.
  const size_t threads = concurrency < 1 ? 1 : std::min(tasks, static_cast<size_t>(concurrency));
  runWorkers(
      threads, [&] {
        while (auto task = next()) work(std::move(*task));
      },
      whileWaiting, interval);
}

}  // namespace virelle::scanner
