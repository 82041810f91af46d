#include "output/internal/buffered_writer.h"

#include <algorithm>

namespace virelle::output::internal {

BufferedWriter::BufferedWriter(platform::Writer& out, size_t size)
    : out_(out), size_(std::max<size_t>(size, 1)) {
  buffer_.reserve(size_);
}

platform::WriteResult BufferedWriter::Write(std::string_view data) {
  size_t taken = 0;
  while (!err_ && taken < data.size()) {
    size_t n = std::min(size_ - buffer_.size(), data.size() - taken);
    buffer_.append(data.substr(taken, n));
    taken += n;
    if (buffer_.size() == size_) (void)Flush();
  }
  if (err_) return {taken, err_};
  return {taken, platform::Error()};
}

platform::Error BufferedWriter::Flush() {
  if (!err_ && !buffer_.empty()) err_ = platform::WriteAll(out_, buffer_);
  buffer_.clear();
  return err_;
}

}  // namespace virelle::output::internal
