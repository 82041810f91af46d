// The system calls under the console on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <climits>

#include "platform/os/internal/console.h"
#include "platform/os/internal/error_windows.h"

namespace virelle::platform::internal {

StreamIO WriteToStream(int fd, const char* data, size_t size) {
  // WriteFile on the system handle rather than _write: the C runtime turns
  // a pipe whose reader has gone into "invalid argument", where the
  // system's own code says "broken pipe" as Linux does.
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return StreamIO{-1, ERROR_INVALID_HANDLE};  // the stream is not open
  }
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, INT_MAX));
  DWORD n = 0;
  if (!::WriteFile(handle, data, chunk, &n, nullptr)) return StreamIO{-1, static_cast<int>(GetLastError())};
  return StreamIO{static_cast<long>(n), 0};
}

std::string StreamErrorText(int err) { return WindowsErrorText(static_cast<unsigned long>(err)); }

// A console is not taken for a terminal: nothing here turns on its handling
// of the escape sequences that a terminal's output uses.
bool StreamIsTerminal(int) { return false; }

size_t StreamTerminalColumns(int) { return 0; }

unsigned SetUpConsole() {
  // Binary mode: a line feed goes out alone, as on Linux (text mode would
  // write CR LF), and input is not cut at a 0x1A byte.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // Windows has no SIGPIPE: a write to a closed pipe or socket already fails
  // with an error code. Nor a limit on open sockets to raise.
  // The table is UTF-8. Without a console (output to a file or a pipe) this
  // fails, and nothing needs it. The console outlives the program, so its
  // code page before is what RestoreConsole puts back.
  const UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) return before;
  return 0;
}

void RestoreConsole(unsigned saved) {
  if (saved != 0) SetConsoleOutputCP(saved);
}

std::vector<std::string> CommandLineArgs(int, char**) {
  // The C runtime's argv is in the ANSI code page, which cannot hold every
  // name; the wide command line can, split by the same rules.
  std::vector<std::string> args;
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) args.push_back(UTF8FromWide(wide[i]));
    LocalFree(wide);
  }
  return args;
}

}  // namespace virelle::platform::internal
