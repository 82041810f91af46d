/*
 * Gives stream code its shared "short write" and "EOF" errors, a write that must take all its
 * data, system error text and a reader over a string in memory.
 */
#include "platform/io.h"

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
  if (r.err) return r.err;
  // A partial write is not retried: a count below the data's size becomes an error.
  if (r.n < data.size()) return ErrShortWrite();
  return Error();
}

std::string ErrnoText(int err) {
  char buf[256];
#ifdef _WIN32
  std::string text = strerror_s(buf, sizeof buf, err) == 0 ? buf : "unknown error";
#else
  std::string text = strerror_r(err, buf, sizeof buf);  // the GNU variant returns the text
#endif
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

ReadResult StringReader::Read(char* buffer, size_t size) {
  if (pos_ >= text_.size()) return {0, ErrEndOfFile()};
  // With chunk_ 4 and a 10-byte text, reads into 8 bytes give 4, 4 and 2; the next reports the
  // end.
  size_t n = std::min({size, chunk_, text_.size() - pos_});
  std::memcpy(buffer, text_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

}  // namespace virelle::platform
