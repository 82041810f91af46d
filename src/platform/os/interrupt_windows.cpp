// The system's side of the interrupt watch on Windows. Windows tells a
// console program of Ctrl-C, Ctrl-Break and the closing of its console
// through a control handler, which it runs on a thread of its own; there
// are no signals.
#include <windows.h>

#include "platform/os/interrupt.h"

namespace virelle::platform {

namespace {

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
  if (!internal::NoteInterrupt(status)) {
    // The second one: the user wants out now, results or not. Terminated
    // rather than exited: an exit would run the C runtime's and the DLLs'
    // tear-down on this thread while the main thread may hold their locks.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  }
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
// to put back, and only while no interrupt came (see RestoreHandlers). A
// process started with Ctrl-C ignored never sees it in any handler, so that
// stays ignored without a check here.
struct InterruptWatch::Saved {
  bool installed = false;
};

void InterruptWatch::SavedDeleter::operator()(Saved* saved) const { delete saved; }

std::unique_ptr<InterruptWatch::Saved, InterruptWatch::SavedDeleter> InterruptWatch::InstallHandlers() {
  std::unique_ptr<Saved, SavedDeleter> saved(new Saved());
  saved->installed = ::SetConsoleCtrlHandler(onControl, TRUE) != 0;
  return saved;
}

void InterruptWatch::RestoreHandlers(Saved& saved, bool interrupted) {
  // After an interrupt the handler stays for the little the process still
  // does (printing what was found): a second Ctrl-C then still ends it at
  // once with the interrupt's status, as a second SIGINT does on POSIX
  // systems. Windows' own default would end it with another status, and
  // Wine's with 0, which reads as success.
  if (saved.installed && !interrupted) ::SetConsoleCtrlHandler(onControl, FALSE);
}

}  // namespace virelle::platform
