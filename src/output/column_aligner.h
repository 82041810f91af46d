// The column aligner behind the table writer: it cuts the text it is given
// into cells (ended by a horizontal or vertical tab) and lines (ended by a line
// feed or a form feed), pads the cells of each column block to a common width
// and writes the result to a stream. Widths count code points, an invalid byte
// counting as one, so a three-byte character is one column wide. Text between
// two 0xFF bytes is an escaped run: tabs and line breaks inside it are plain
// text, and the two 0xFF bytes are written out but take no width.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace virelle::output {

// Pads cells into left-aligned columns two spaces wider than their widest
// cell; the last cell of a line is never padded. Output waits until a flush:
// an explicit Flush, a line with a single cell, or a form feed.
class ColumnAligner {
 public:
  // The gap, in spaces, between a column's widest cell and the next column.
  static constexpr std::ptrdiff_t kPadding = 2;

  // Makes an aligner over `out`, which must outlive it.
  explicit ColumnAligner(platform::Writer& out);

  // Takes `text`, which may hold any part of a line. Returns all of it taken
  // and no error unless a flush it triggered failed; after any stream error
  // every later call takes nothing and returns that error.
  platform::WriteResult Write(std::string_view text);

  // Writes everything still held (the last line without a line feed), closes
  // an escaped run left open, empties the aligner and returns the first
  // stream error seen, a partial write counting as platform::ErrShortWrite().
  platform::Error Flush();

 private:
  struct Cell {
    size_t size = 0;            // bytes of text
    std::ptrdiff_t width = 0;   // code points, the 0xFF bytes of escaped runs excluded
    size_t block = 0;           // index into the block widths (column cells only)
  };

  void endCell();
  void endLine();
  void format();
  void reset();
  void drain();

  platform::Writer& out_;
  platform::Error err_;             // first stream error; latched
  std::string text_;                // cell texts since the last flush, terminators removed
  std::vector<std::vector<Cell>> lines_;
  size_t cellStart_ = 0;            // offset of the open cell in text_
  size_t closedRuns_ = 0;           // escaped runs closed within the open cell
  bool inRun_ = false;              // an escaped run is open
  std::string pending_;             // formatted bytes not yet handed to the stream
};

}  // namespace virelle::output
