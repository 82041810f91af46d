#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/os/console.h"
#include "platform/os/errno_text.h"
#include "platform/os/internal/error_windows.h"

namespace virelle::platform {

namespace {

// Writes to the system handle behind a C runtime descriptor it does not
// own, until everything is taken or an error occurs. WriteFile rather than
// _write: the C runtime turns a pipe whose reader has gone into "invalid
// argument", where the system's own code says "broken pipe" as Linux does.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteResult Write(std::string_view data) override {
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
      return {0, Errorf("write: %s", ErrnoText(EBADF))};  // the stream is not open
    }
    size_t done = 0;
    while (done < data.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, INT_MAX));
      DWORD n = 0;
      if (!::WriteFile(handle, data.data() + done, chunk, &n, nullptr)) {
        return {done, Errorf("write: %s", internal::WindowsErrorText(GetLastError()))};
      }
      if (n == 0) return {done, ErrShortWrite()};
      done += n;
    }
    return {done, Error()};
  }

 private:
  int fd_;
};

// Reads from a C runtime descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ReadResult Read(char* buffer, size_t size) override {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(size, INT_MAX));
    const int n = ::_read(fd_, buffer, chunk);
    if (n < 0) return {0, Errorf("read: %s", ErrnoText(errno))};
    if (n == 0) return {0, ErrEndOfFile()};
    return {static_cast<size_t>(n), Error()};
  }

 private:
  int fd_;
};

}  // namespace

struct Console::Streams {
  FdReader in{0};
  FdWriter out{1};
  FdWriter err{2};
  // The console's code page before the program changed it (0: unchanged),
  // restored at exit: the console outlives the program.
  UINT savedOutputCP = 0;
};

Console::Console(int, char**) : streams_(std::make_unique<Streams>()) {
  // Binary mode: a line feed goes out alone, as on Linux (text mode would
  // write CR LF), and input is not cut at a 0x1A byte.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // The table is UTF-8. Without a console (output to a file or a pipe) this
  // fails, and nothing needs it.
  const UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) streams_->savedOutputCP = before;
  // The C runtime's argv is in the ANSI code page, which cannot hold every
  // name; the wide command line can, split by the same rules.
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) args_.push_back(internal::UTF8FromWide(wide[i]));
    LocalFree(wide);
  }
  // Windows has no SIGPIPE: a write to a closed pipe or socket already fails
  // with an error code. Nor a limit on open sockets to raise.
}

Console::~Console() {
  if (streams_->savedOutputCP != 0) SetConsoleOutputCP(streams_->savedOutputCP);
}

Reader& Console::In() { return streams_->in; }
Writer& Console::Out() { return streams_->out; }
Writer& Console::Err() { return streams_->err; }

}  // namespace virelle::platform
