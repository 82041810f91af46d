#include "scanner/internal/pool.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/os/thread.h"

namespace virelle::scanner {

namespace {

// A probe reaches 15 to 25 KiB deep (handshake, verification, name lookup),
// so a plain build's workers get ten times that. ASan's redzones widen every
// frame; TSan keeps about 800 KiB of thread state at the top of each stack.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kWorkerStackSize = size_t{4} << 20;
#elif defined(__SANITIZE_ADDRESS__)
constexpr size_t kWorkerStackSize = size_t{1} << 20;
#else
constexpr size_t kWorkerStackSize = size_t{256} << 10;
#endif

}  // namespace

size_t workerStackSize() { return kWorkerStackSize; }

void runWorkers(size_t threads, const std::function<void()>& drain, const std::function<void()>& whileWaiting,
                std::chrono::milliseconds interval) {
  // The workers still draining, which the calling thread waits on. Declared
  // before the workers, so it outlives every one of them.
  std::mutex mu;
  std::condition_variable drained;
  size_t draining = 0;
  auto drainAndSay = [&] {
    drain();
    std::lock_guard<std::mutex> lock(mu);
    --draining;
    drained.notify_all();
  };
  // Destroying the vector joins every worker, so none outlives this call on
  // any path.
  std::vector<platform::Thread> workers;
  workers.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++draining;
    }
    // When the system refuses more threads, the ones already running take
    // the remaining work: fewer probes in flight, never more.
    platform::ErrorOr<platform::Thread> worker = platform::Thread::Start(kWorkerStackSize, drainAndSay);
    if (!worker.ok()) {
      std::lock_guard<std::mutex> lock(mu);
      --draining;
      break;
    }
    workers.push_back(std::move(*worker));
  }
  if (workers.empty()) {
    drain();
    return;
  }
  if (!whileWaiting) return;
  std::unique_lock<std::mutex> lock(mu);
  while (!drained.wait_for(lock, interval, [&] { return draining == 0; })) {
    lock.unlock();
    whileWaiting();
    lock.lock();
  }
}

}  // namespace virelle::scanner
