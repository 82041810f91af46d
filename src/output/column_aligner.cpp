#include "output/column_aligner.h"

#include <algorithm>

#include "platform/base/text.h"

namespace virelle::output {
namespace {

constexpr unsigned char kRunMark = 0xFF;
// Formatted output is handed to the stream in pieces of about this size, so a
// long table costs few writes without a second copy of all of it.
constexpr size_t kChunk = 64 * 1024;

}  // namespace

ColumnAligner::ColumnAligner(platform::Writer& out) : out_(out) { reset(); }

platform::WriteResult ColumnAligner::Write(std::string_view text) {
  if (err_) return {0, err_};
  size_t i = 0;
  while (i < text.size()) {
    if (inRun_) {
      size_t end = text.find(static_cast<char>(kRunMark), i);
      if (end == std::string_view::npos) {
        text_.append(text.substr(i));
        break;
      }
      text_.append(text.substr(i, end + 1 - i));
      inRun_ = false;
      ++closedRuns_;
      i = end + 1;
      continue;
    }
    size_t end = text.find_first_of(std::string_view("\t\v\n\f\xff", 5), i);
    if (end == std::string_view::npos) {
      text_.append(text.substr(i));
      break;
    }
    text_.append(text.substr(i, end - i));
    i = end + 1;
    char c = text[end];
    if (static_cast<unsigned char>(c) == kRunMark) {
      text_ += c;
      inRun_ = true;
      continue;
    }
    endCell();
    if (c == '\t' || c == '\v') continue;
    bool singleCell = lines_.back().size() == 1;
    endLine();
    // A one-cell line has no column cell, so nothing after it can change how
    // the lines before it are laid out: write them now.
    if (c == '\f' || singleCell) {
      format();
      reset();
      if (err_) return {i, err_};
    }
  }
  return {text.size(), platform::Error()};
}

platform::Error ColumnAligner::Flush() {
  if (!err_) {
    if (text_.size() > cellStart_) {
      if (inRun_) {
        // Closing the run here still discounts two 0xFF bytes, although
        // only the opening one is present.
        inRun_ = false;
        ++closedRuns_;
      }
      endCell();
    }
    format();
  }
  reset();
  return err_;
}

void ColumnAligner::endCell() {
  std::string_view cellText = std::string_view(text_).substr(cellStart_);
  Cell cell;
  cell.size = cellText.size();
  cell.width = static_cast<std::ptrdiff_t>(platform::CountRunes(cellText)) -
               2 * static_cast<std::ptrdiff_t>(closedRuns_);
  lines_.back().push_back(cell);
  cellStart_ = text_.size();
  closedRuns_ = 0;
}

void ColumnAligner::endLine() { lines_.emplace_back(); }

// A column's width holds for a block: a maximal run of consecutive lines that
// all have a cell in that column. A line holding column j also holds every
// column before it, so each block of column j lies inside a single block of
// column j - 1; this is the nesting a column-by-column recursion would find,
// computed here in one pass over the lines with one open block per column.
void ColumnAligner::format() {
  std::vector<std::ptrdiff_t> blockWidths;
  std::vector<size_t> openBlocks;  // by column, the block the previous line belongs to
  for (std::vector<Cell>& line : lines_) {
    size_t columns = line.empty() ? 0 : line.size() - 1;  // the last cell is no column cell
    if (openBlocks.size() > columns) openBlocks.resize(columns);
    for (size_t j = 0; j < columns; ++j) {
      if (j == openBlocks.size()) {
        openBlocks.push_back(blockWidths.size());
        blockWidths.push_back(0);
      }
      Cell& cell = line[j];
      cell.block = openBlocks[j];
      blockWidths[cell.block] = std::max(blockWidths[cell.block], cell.width + kPadding);
    }
  }

  size_t pos = 0;
  for (size_t i = 0; i < lines_.size() && !err_; ++i) {
    const std::vector<Cell>& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& cell = line[j];
      pending_.append(text_, pos, cell.size);
      pos += cell.size;
      if (j + 1 < line.size()) {
        pending_.append(static_cast<size_t>(blockWidths[cell.block] - cell.width), ' ');
      }
    }
    // The last line is the one after the final line break, so it has none.
    if (i + 1 < lines_.size()) pending_ += '\n';
    if (pending_.size() >= kChunk) drain();
  }
  drain();
}

void ColumnAligner::reset() {
  text_.clear();
  lines_.assign(1, {});
  cellStart_ = 0;
  closedRuns_ = 0;
  inRun_ = false;
  pending_.clear();
}

void ColumnAligner::drain() {
  if (!err_ && !pending_.empty()) err_ = platform::WriteAll(out_, pending_);
  pending_.clear();
}

}  // namespace virelle::output
