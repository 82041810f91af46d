/*
 * Turns partial writes into errors and serves a string as a byte source, advancing a position
 * until the shared end-of-file error comes back.
 */
#include "platform/base/io.h"

#include <algorithm>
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
  // The writer's own error wins over a short count.
  if (r.err) return r.err;
  if (r.n < data.size()) return ErrShortWrite();
  return Error();
}

ReadResult StringReader::Read(char* buffer, size_t size) {
  if (pos_ >= text_.size()) return {0, ErrEndOfFile()};
  size_t n = std::min({size, chunk_, text_.size() - pos_});
  std::memcpy(buffer, text_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

}  // namespace virelle::platform
