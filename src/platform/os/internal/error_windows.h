// What the Windows files of the platform share: error texts for system and
// Winsock error codes, worded like the Linux texts of the same conditions so
// that a reason reads the same whichever system the scan ran on, and the
// conversions between UTF-8 (every text of the program) and UTF-16 (the
// system's calls).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace virelle::platform::internal {

// Returns the text for `code` (a GetLastError or WSAGetLastError value): the
// words Linux uses for the codes that have a Linux counterpart ("connection
// refused", "connection reset by peer"), else the system's own message from
// FormatMessage without its final full stop and line end, starting in lower
// case like the Linux texts.
std::string WindowsErrorText(unsigned long code);

// The text for the calling thread's last Winsock error (WSAGetLastError).
std::string LastSocketErrorText();

// Converts UTF-8 `text` to UTF-16 into `out`; fails on invalid UTF-8 or an
// embedded NUL, which no system name can hold.
Error WideFromUTF8(std::string_view text, std::wstring& out);

// Converts UTF-16 `text` to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string UTF8FromWide(std::wstring_view text);

}  // namespace virelle::platform::internal
