#include "scanner/internal/pool.h"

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

void runWorkers(size_t threads, const std::function<void()>& drain) {
  // Destroying the vector joins every worker, so none outlives this call on
  // any path.
  std::vector<platform::Thread> workers;
  workers.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    // When the system refuses more threads, the ones already running take
    // the remaining work: fewer probes in flight, never more.
    platform::ErrorOr<platform::Thread> worker = platform::Thread::Start(kWorkerStackSize, [&drain] { drain(); });
    if (!worker.ok()) break;
    workers.push_back(std::move(*worker));
  }
  if (workers.empty()) drain();
}

}  // namespace virelle::scanner
