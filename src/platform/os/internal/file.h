// The system calls under the file readers (file_<system>.cpp), for file.cpp,
// which holds the readers' logic once.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/error.h"

namespace virelle::platform::internal {

// The descriptor of the process's standard input on every system.
inline constexpr int kStandardInput = 0;

// A file opened for reading. A directory opens on every system, and its
// reads fail with EISDIR (Windows refuses to open one, so there it is a
// mark without a descriptor).
struct OpenedFile {
  int fd = -1;
  bool directory = false;
};

// Opens the file at `path` (UTF-8) for reading, as bytes, in no child
// process. Fails with the reason alone ("no such file or directory").
ErrorOr<OpenedFile> OpenForReading(const std::string& path);

// The outcome of one read: bytes read (0 at the end), or -1 with the errno
// code in `err`.
struct FileIO {
  long n = 0;
  int err = 0;
};

// Reads what `fd` has, up to `size` bytes; retries a read cut short by a
// signal.
FileIO ReadFromFile(int fd, char* buffer, size_t size);

// Closes `fd`.
void CloseFile(int fd);

}  // namespace virelle::platform::internal
