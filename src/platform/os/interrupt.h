// Interrupting a long scan without losing it: while an InterruptWatch is in
// place, the first interrupt (Ctrl-C, or a request to terminate) fires a
// wake-up that the scan's waits watch, so the scan starts no new probe and
// ends those in flight at once; the caller then prints what was found. A
// second interrupt ends the process at once.
#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/base/wakeup.h"

namespace virelle::platform {

class InterruptWatch {
 public:
  // Starts watching; the watch ends when the object goes, putting back what
  // was there before (on Windows only when no interrupt came, so that a
  // second one while the results are printed still ends the process). An
  // interrupt that the process was started to ignore stays ignored. At most one watch exists at a time; fails when the
  // wake-up cannot be made.
  static ErrorOr<std::unique_ptr<InterruptWatch>> Install();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Fired by the first interrupt.
  const std::shared_ptr<Wakeup>& wakeup() const { return wakeup_; }
  // The exit status that reports the first interrupt, as a shell would for
  // a process it ended (130 for Ctrl-C, 143 for a termination request); 0
  // while there was none.
  int ExitStatus() const;
  // While `atOnce` holds, the first interrupt ends the process at once with
  // that status, as a second one does: for stretches with nothing to keep,
  // such as a question waiting for its answer. Off when installed.
  void EndAtOnce(bool atOnce);

 private:
  struct Saved;  // what the system had in place before, to put back
  struct SavedDeleter {
    void operator()(Saved* saved) const;
  };
  explicit InterruptWatch(std::shared_ptr<Wakeup> wakeup);

  // The system's calls (interrupt_<system>.cpp): putting its handlers in
  // place, which report to internal::NoteInterrupt, and putting back what
  // they replaced; `interrupted` tells whether an interrupt came.
  static std::unique_ptr<Saved, SavedDeleter> InstallHandlers();
  static void RestoreHandlers(Saved& saved, bool interrupted);

  std::shared_ptr<Wakeup> wakeup_;
  std::unique_ptr<Saved, SavedDeleter> saved_;
};

namespace internal {

// Called by the system's handler with the exit status that reports the
// interrupt: the first fires the watch's wake-up and returns true; a later
// one, or the first while EndAtOnce holds, returns false, and the handler
// then ends the process at once with that status. Safe in a signal handler.
bool NoteInterrupt(int exitStatus);

}  // namespace internal

}  // namespace virelle::platform
