#include "platform/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace virelle::platform {

const Error& ErrShortWrite() {
  static const Error kError = Error::New("short write");
  return kError;
}

const Error& ErrEndOfFile() {
  static const Error kError = Error::New("EOF");
  return kError;
}

Error WriteAll(Writer& w, std::string_view data) {
  WriteResult r = w.Write(data);
  if (r.err) return r.err;
  if (r.n < data.size()) return ErrShortWrite();
  return Error();
}

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

WriteResult FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Errorf("write: %s", ErrnoText(errno))};
    }
    if (n == 0) return {done, ErrShortWrite()};
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

ReadResult FdReader::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, Errorf("read: %s", ErrnoText(errno))};
    }
    if (n == 0) return {0, ErrEndOfFile()};
    return {static_cast<size_t>(n), Error()};
  }
}

ReadResult StringReader::Read(char* buffer, size_t size) {
  if (pos_ >= text_.size()) return {0, ErrEndOfFile()};
  size_t n = std::min({size, chunk_, text_.size() - pos_});
  std::memcpy(buffer, text_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

}  // namespace virelle::platform
