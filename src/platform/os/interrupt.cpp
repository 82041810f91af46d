// The interrupt watch on every system: the first interrupt fires the wake-up,
// a second ends the process. The system's file (interrupt_<system>.cpp)
// puts its handlers in place and reports each interrupt here.
#include "platform/os/interrupt.h"

#include <atomic>

namespace virelle::platform {

namespace {

// What the handler reaches: a handler has no argument to carry it, so these
// are the one piece of process-wide state, set only while a watch is in
// place.
std::atomic<Wakeup*> watchedWakeup{nullptr};
std::atomic<int> firstExitStatus{0};
std::atomic<bool> endAtOnce{false};

}  // namespace

namespace internal {

bool NoteInterrupt(int exitStatus) {
  int none = 0;
  if (!firstExitStatus.compare_exchange_strong(none, exitStatus)) return false;
  // With nothing to keep, the first one ends the process as a second would.
  if (endAtOnce.load()) return false;
  if (Wakeup* wakeup = watchedWakeup.load()) wakeup->Fire();
  return true;
}

}  // namespace internal

InterruptWatch::InterruptWatch(std::shared_ptr<Wakeup> wakeup) : wakeup_(std::move(wakeup)) {}

ErrorOr<std::unique_ptr<InterruptWatch>> InterruptWatch::Install() {
  ErrorOr<std::shared_ptr<Wakeup>> wakeup = Wakeup::Make();
  if (!wakeup.ok()) return wakeup.error();
  std::unique_ptr<InterruptWatch> watcher(new InterruptWatch(*wakeup));
  firstExitStatus.store(0);
  endAtOnce.store(false);
  watchedWakeup.store(watcher->wakeup_.get());
  watcher->saved_ = InstallHandlers();
  return watcher;
}

InterruptWatch::~InterruptWatch() {
  if (saved_) RestoreHandlers(*saved_, firstExitStatus.load() != 0);
  watchedWakeup.store(nullptr);
}

int InterruptWatch::ExitStatus() const { return firstExitStatus.load(); }

void InterruptWatch::EndAtOnce(bool atOnce) { endAtOnce.store(atOnce); }

}  // namespace virelle::platform
