// The system's side of the interrupt watch on POSIX systems: handlers for
// SIGINT and SIGTERM.
#include <signal.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <poll.h>
#endif

#include "platform/os/interrupt.h"

namespace virelle::platform {

namespace {

// A shell reports a process that a signal ended with this plus the signal's
// number.
constexpr int kSignalExitBase = 128;

void onInterrupt(int sig) {
  // The second one: the user wants out now, results or not.
  if (!internal::NoteInterrupt(kSignalExitBase + sig)) ::_exit(kSignalExitBase + sig);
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

void InterruptWatch::SavedDeleter::operator()(Saved* saved) const { delete saved; }

std::unique_ptr<InterruptWatch::Saved, InterruptWatch::SavedDeleter> InterruptWatch::InstallHandlers() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime (GCC 12's) gives a thread its signal state
  // on the thread's first blocking call, and a signal that comes while it
  // does so is lost: the signal is queued in a second state that the first
  // then replaces. Linux hands a signal sent to the process to its first
  // thread when that one can take it, and the first thread first blocks
  // when it waits for the workers, just as they start probing. A blocking
  // call that returns at once makes that state now, before any handler is
  // in place.
  ::poll(nullptr, 0, 0);
#endif
  std::unique_ptr<Saved, SavedDeleter> saved(new Saved());
  saved->interruptWatched = watch(SIGINT, saved->interrupt);
  saved->terminateWatched = watch(SIGTERM, saved->terminate);
  return saved;
}

void InterruptWatch::RestoreHandlers(Saved& saved, bool) {
  if (saved.interruptWatched) ::sigaction(SIGINT, &saved.interrupt, nullptr);
  if (saved.terminateWatched) ::sigaction(SIGTERM, &saved.terminate, nullptr);
}

}  // namespace virelle::platform
