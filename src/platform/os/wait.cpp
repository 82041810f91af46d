#include "platform/os/wait.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/os/internal/socket.h"

namespace virelle::platform {

Error WaitUntil(const Context& ctx, Clock::time_point until) {
  std::vector<internal::SocketInterest> wakeups;
  for (WaitHandle handle : ctx.WaitHandles()) wakeups.push_back(internal::SocketInterest{.socket = handle, .read = true});
  for (;;) {
    if (Error e = ctx.err()) return e;
    const Clock::time_point now = Clock::now();
    if (now >= until) return Error();
    Duration wait = until - now;
    if (std::optional<Clock::time_point> deadline = ctx.deadline()) wait = std::min(wait, *deadline - now);
    if (ctx.CancelNeedsPolling()) wait = std::min<Duration>(wait, kCancelPollInterval);
    if (wakeups.empty()) {
      // Nothing to watch: only time (or a cancel looked for above) ends it.
      std::this_thread::sleep_for(wait);
      continue;
    }
    ErrorOr<int> ready = internal::PollSockets(wakeups, wait);
    if (!ready.ok()) return ready.error();
  }
}

}  // namespace virelle::platform
