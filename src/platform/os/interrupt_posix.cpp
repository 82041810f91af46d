#include "platform/os/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace virelle::platform {

namespace {

// What the handler reaches: a signal handler has no argument to carry it, so
// these are the one piece of process-wide state, set only while a watch is
// in place.
std::atomic<Wakeup*> watchedWakeup{nullptr};
std::atomic<int> firstSignal{0};

constexpr int kSignalExitBase = 128;

void onInterrupt(int sig) {
  int none = 0;
  if (!firstSignal.compare_exchange_strong(none, sig)) {
    // The second one: the user wants out now, results or not.
    ::_exit(kSignalExitBase + sig);
  }
  if (Wakeup* wakeup = watchedWakeup.load()) wakeup->Fire();
}

// Installs the handler for `sig` unless the process was started with it
// ignored (as a shell does for a background job); returns true iff installed.
bool watch(int sig, struct sigaction& previous) {
  if (::sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return false;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(sig, &action, nullptr) == 0;
}

}  // namespace

struct InterruptWatch::Saved {
  struct sigaction interrupt {};
  struct sigaction terminate {};
  bool interruptWatched = false;
  bool terminateWatched = false;
};

InterruptWatch::InterruptWatch(std::shared_ptr<Wakeup> wakeup, std::unique_ptr<Saved> saved)
    : wakeup_(std::move(wakeup)), saved_(std::move(saved)) {}

ErrorOr<std::unique_ptr<InterruptWatch>> InterruptWatch::Install() {
  ErrorOr<std::shared_ptr<Wakeup>> wakeup = Wakeup::Make();
  if (!wakeup.ok()) return wakeup.error();
  std::unique_ptr<InterruptWatch> watcher(new InterruptWatch(*wakeup, std::make_unique<Saved>()));
  firstSignal.store(0);
  watchedWakeup.store(watcher->wakeup_.get());
  watcher->saved_->interruptWatched = watch(SIGINT, watcher->saved_->interrupt);
  watcher->saved_->terminateWatched = watch(SIGTERM, watcher->saved_->terminate);
  return watcher;
}

InterruptWatch::~InterruptWatch() {
  if (saved_->interruptWatched) ::sigaction(SIGINT, &saved_->interrupt, nullptr);
  if (saved_->terminateWatched) ::sigaction(SIGTERM, &saved_->terminate, nullptr);
  watchedWakeup.store(nullptr);
}

int InterruptWatch::ExitStatus() const {
  const int sig = firstSignal.load();
  return sig == 0 ? 0 : kSignalExitBase + sig;
}

}  // namespace virelle::platform
