// Windows tells a console program of Ctrl-C, Ctrl-Break and the closing of
// its console through a control handler, which it runs on a thread of its
// own; there are no signals.
#include <windows.h>

#include <atomic>

#include "platform/os/interrupt.h"

namespace virelle::platform {

namespace {

// What the handler reaches: the handler has no argument to carry it, so
// these are the one piece of process-wide state, set only while a watch is
// in place.
std::atomic<Wakeup*> watchedWakeup{nullptr};
std::atomic<int> firstExitStatus{0};

// The statuses a POSIX shell reports for SIGINT and SIGTERM, so scripts see
// the same numbers on both systems.
constexpr int kInterruptedStatus = 130;
constexpr int kTerminatedStatus = 143;

BOOL WINAPI onControl(DWORD event) {
  int status;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      status = kInterruptedStatus;
      break;
    case CTRL_CLOSE_EVENT:
      status = kTerminatedStatus;
      break;
    default:
      return FALSE;  // log-off and shut-down: the system's default
  }
  int none = 0;
  if (!firstExitStatus.compare_exchange_strong(none, status)) {
    // The second one: the user wants out now, results or not. Terminated
    // rather than exited: an exit would run the C runtime's and the DLLs'
    // tear-down on this thread while the main thread may hold their locks.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  }
  if (Wakeup* wakeup = watchedWakeup.load()) wakeup->Fire();
  if (event == CTRL_CLOSE_EVENT) {
    // Windows ends the process as soon as this returns (or after a few
    // seconds at most): waiting here gives the scan that time to stop and
    // print what it found before the process exits on its own.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

// Windows restores nothing on removal: removing the handler is all there is
// to put back, and only while no interrupt came (see the destructor). A
// process started with Ctrl-C ignored never sees it in any handler, so that
// stays ignored without a check here.
struct InterruptWatch::Saved {
  bool installed = false;
};

InterruptWatch::InterruptWatch(std::shared_ptr<Wakeup> wakeup, std::unique_ptr<Saved> saved)
    : wakeup_(std::move(wakeup)), saved_(std::move(saved)) {}

ErrorOr<std::unique_ptr<InterruptWatch>> InterruptWatch::Install() {
  ErrorOr<std::shared_ptr<Wakeup>> wakeup = Wakeup::Make();
  if (!wakeup.ok()) return wakeup.error();
  std::unique_ptr<InterruptWatch> watcher(new InterruptWatch(*wakeup, std::make_unique<Saved>()));
  firstExitStatus.store(0);
  watchedWakeup.store(watcher->wakeup_.get());
  watcher->saved_->installed = ::SetConsoleCtrlHandler(onControl, TRUE) != 0;
  return watcher;
}

InterruptWatch::~InterruptWatch() {
  watchedWakeup.store(nullptr);
  // After an interrupt the handler stays for the little the process still
  // does (printing what was found): a second Ctrl-C then still ends it at
  // once with the interrupt's status, as a second SIGINT does on POSIX
  // systems. Windows' own default would end it with another status, and
  // Wine's with 0, which reads as success.
  if (saved_->installed && firstExitStatus.load() == 0) ::SetConsoleCtrlHandler(onControl, FALSE);
}

int InterruptWatch::ExitStatus() const { return firstExitStatus.load(); }

}  // namespace virelle::platform
