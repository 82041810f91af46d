// The system calls under the file readers on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/errno_text.h"
#include "platform/os/internal/file.h"

namespace virelle::platform::internal {

ErrorOr<OpenedFile> OpenForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(ErrnoText(errno));
  return OpenedFile{fd, false};
}

FileIO ReadFromFile(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? FileIO{-1, errno} : FileIO{static_cast<long>(n), 0};
}

void CloseFile(int fd) { ::close(fd); }

}  // namespace virelle::platform::internal
