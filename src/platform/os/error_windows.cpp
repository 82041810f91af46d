/*
 * Puts Windows and Winsock error codes into words and converts text between UTF-8 and the wide
 * strings of the system calls. A code is looked up in a fixed table first, then in the system's
 * own messages, which are converted and trimmed; the bare number is the last resort. The two
 * conversions differ on failure: the one to wide text returns an Error, worded by the same lookup,
 * while the one to UTF-8 gives an empty string.
 */
#include "platform/os/internal/error_windows.h"

#include <winsock2.h>
#include <windows.h>

#include <initializer_list>

namespace virelle::platform::internal {

namespace {

struct KnownCode {
  unsigned long code;
  const char* text;
};

// The Winsock and system codes a probe meets, with glibc's words for the
// errno of the same condition.
constexpr KnownCode kKnownCodes[] = {
    {WSAECONNREFUSED, "connection refused"},
    {WSAECONNRESET, "connection reset by peer"},
    {WSAECONNABORTED, "software caused connection abort"},
    {WSAETIMEDOUT, "connection timed out"},
    {WSAENETUNREACH, "network is unreachable"},
    {WSAEHOSTUNREACH, "no route to host"},
    {WSAENETDOWN, "network is down"},
    {WSAEHOSTDOWN, "host is down"},
    {WSAEADDRNOTAVAIL, "cannot assign requested address"},
    {WSAEADDRINUSE, "address already in use"},
    {WSAEAFNOSUPPORT, "address family not supported by protocol"},
    {WSAEACCES, "permission denied"},
    {WSAEMFILE, "too many open files"},
    {WSAENOBUFS, "no buffer space available"},
    {WSAENOTCONN, "transport endpoint is not connected"},
    {WSAESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {WSAEINVAL, "invalid argument"},
    {WSAEBADF, "bad file descriptor"},
    {WSAENOTSOCK, "socket operation on non-socket"},
    {ERROR_BROKEN_PIPE, "broken pipe"},
    {ERROR_NO_DATA, "broken pipe"},
    {ERROR_PIPE_NOT_CONNECTED, "broken pipe"},  // its reader went before anything was written
    {ERROR_INVALID_HANDLE, "bad file descriptor"},
    {ERROR_FILE_NOT_FOUND, "no such file or directory"},
    {ERROR_PATH_NOT_FOUND, "no such file or directory"},
    {ERROR_ACCESS_DENIED, "permission denied"},
    {ERROR_NOT_ENOUGH_MEMORY, "cannot allocate memory"},
    {ERROR_OUTOFMEMORY, "cannot allocate memory"},
    {ERROR_DISK_FULL, "no space left on device"},
    {ERROR_HANDLE_DISK_FULL, "no space left on device"},
};

}  // namespace

std::string WindowsErrorText(unsigned long code) {
  for (const KnownCode& known : kKnownCodes) {
    if (known.code == code) return known.text;
  }
  // English when the system has it, as on Linux; else its own language.
  wchar_t* message = nullptr;
  DWORD length = 0;
  for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    // The system allocates the text and stores its address in `message`, hence the cast; LocalFree
    // below releases it. Placeholders such as %1 stay as they are, since no arguments are passed
    // for them.
    length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), language, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length > 0) break;
  }
  std::string text;
  if (length > 0 && message != nullptr) text = UTF8FromWide(std::wstring_view(message, length));
  if (message != nullptr) LocalFree(message);
  // System messages end in a full stop and a line break: "The parameter is incorrect.\r\n" loses
  // both, so it can stand inside a longer line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Winsock keeps the code per thread, so call this before another socket call can replace it.
std::string LastSocketErrorText() { return WindowsErrorText(static_cast<unsigned long>(WSAGetLastError())); }

// `out` is cleared first and stays empty on each error return.
Error WideFromUTF8(std::string_view text, std::wstring& out) {
  out.clear();
  // The system call rejects a length of zero, so empty text has to succeed here.
  if (text.empty()) return Error();
  // A system call would stop reading at the NUL and act on a shortened name.
  if (text.find('\0') != std::string_view::npos) return Error::New("invalid argument");
  // Without a buffer the call only counts UTF-16 units; malformed UTF-8 fails here instead of
  // being replaced.
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
  if (units <= 0) return Error::New(WindowsErrorText(GetLastError()));
  out.resize(static_cast<size_t>(units));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), units);
  return Error();
}

std::string UTF8FromWide(std::wstring_view text) {
  if (text.empty()) return "";
  // Sizes differ between encodings, so ask first: the euro sign is one unit but three bytes.
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return "";
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace virelle::platform::internal
