// A fixed-size buffer in front of a stream, so a writer that produces many
// small pieces hands the stream few large writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace virelle::output::internal {

// Collects writes and passes them on whenever the buffer fills and at Flush.
// The first stream error (a partial write counting as platform::ErrShortWrite())
// is kept: from then on every write and flush returns it and nothing more
// reaches the stream.
class BufferedWriter : public platform::Writer {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // Makes a buffer of `size` bytes (at least 1) over `out`, which must
  // outlive it.
  explicit BufferedWriter(platform::Writer& out, size_t size = kDefaultSize);

  // Takes all of `data` unless the stream has failed; then returns the bytes
  // taken before the failure and the error.
  platform::WriteResult Write(std::string_view data) override;

  // Passes on what the buffer holds and returns the first stream error.
  platform::Error Flush();

 private:
  platform::Writer& out_;
  size_t size_;
  std::string buffer_;
  platform::Error err_;
};

}  // namespace virelle::output::internal
