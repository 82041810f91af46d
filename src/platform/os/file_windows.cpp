// The system calls under the file readers on Windows: C runtime
// descriptors in binary mode (no CR LF translation, no stop at 0x1A).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "platform/os/errno_text.h"
#include "platform/os/internal/error_windows.h"
#include "platform/os/internal/file.h"

namespace virelle::platform::internal {

ErrorOr<OpenedFile> OpenForReading(const std::string& path) {
  std::wstring wide;
  if (Error err = WideFromUTF8(path, wide)) return err;
  // Windows refuses to open a directory at all; Linux opens it and fails
  // the first read. Reporting it at the read keeps the messages alike.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return OpenedFile{-1, true};
  }
  const int fd = ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return Error::New(ErrnoText(errno));
  return OpenedFile{fd, false};
}

FileIO ReadFromFile(int fd, char* buffer, size_t size) {
  // _read takes an unsigned int count.
  const unsigned chunk = size > 0x40000000 ? 0x40000000u : static_cast<unsigned>(size);
  const int n = ::_read(fd, buffer, chunk);
  return n < 0 ? FileIO{-1, errno} : FileIO{n, 0};
}

void CloseFile(int fd) { ::_close(fd); }

}  // namespace virelle::platform::internal
