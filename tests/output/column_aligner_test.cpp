#include "output/column_aligner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faulty_writers.h"
#include "platform/base/io.h"

namespace virelle::output {
namespace {

struct AlignCase {
  const char* name;
  std::string in;
  std::string want;
};

// Each input is written once whole and once a byte at a time, then flushed;
// the output must be the same either way.
TEST(ColumnAlignerTest, AlignsCellsIntoColumns) {
  const std::vector<AlignCase> cases = {
      {"columns two wider than their widest cell, vertical tab ends a cell too",
       "a\vbb\tc\nccc\td\te\n", "a    bb  c\nccc  d   e\n"},
      {"empty last cell leaves the column padding", "x\t\nyy\t\n", "x   \nyy  \n"},
      {"last buffered line has no line feed", "a\tb\nc\td", "a  b\nc  d"},
      {"a one-cell line flushes; later lines get widths of their own",
       "aaaa\tb\nc\nd\te\n", "aaaa  b\nc\nd  e\n"},
      {"a line with fewer cells splits the blocks of the columns it lacks",
       "a\tb\tc\nlong\tx\nq\tbbbbbb\tz\n", "a     b  c\nlong  x\nq     bbbbbb  z\n"},
      {"an extra tab widens only its own line; the others keep their alignment",
       "h\tx\ty\nlong\tv\tal\tz\nq\tr\ts\n", "h     x  y\nlong  v  al  z\nq     r  s\n"},
      {"a form feed flushes and is written as a line feed", "aa\tb\fc\td\n",
       "aa  b\nc  d\n"},
      {"widths count code points: CJK, a box character and an invalid byte are one each",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\tx\nabcd\ty\n\xe2\x94\x80\tz\n\x80\tw\n",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e   x\nabcd  y\n\xe2\x94\x80     z\n\x80     w\n"},
      {"an escaped run keeps tabs and line feeds as text and its 0xFF bytes take no width",
       "\xff" "a\tb\nc\xff\tr\nxx\ty\n", "\xff" "a\tb\nc\xff  r\nxx     y\n"},
      {"two runs in one cell", "\xff\xff\xff" "ab\xff\tr\nx\ty\n",
       "\xff\xff\xff" "ab\xff  r\nx   y\n"},
      {"a run left open is closed by the final flush and keeps its text",
       "ab\tc\xff" "d\te\nf", "ab  c\xff" "d\te\nf"},
      {"markup characters are plain text", "<b>\t&amp;\nx\ty\n", "<b>  &amp;\nx    y\n"},
  };
  for (const AlignCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(bytewise ? "byte at a time" : "whole");
      platform::StringWriter out;
      ColumnAligner aligner(out);
      if (bytewise) {
        for (char ch : c.in) {
          platform::WriteResult r = aligner.Write(std::string_view(&ch, 1));
          ASSERT_TRUE(r.err.ok());
          ASSERT_EQ(r.n, 1u);
        }
      } else {
        platform::WriteResult r = aligner.Write(c.in);
        ASSERT_TRUE(r.err.ok());
        ASSERT_EQ(r.n, c.in.size());
      }
      ASSERT_TRUE(aligner.Flush().ok());
      EXPECT_EQ(out.str(), c.want);
    }
  }
}

TEST(ColumnAlignerTest, HoldsOutputUntilFlush) {
  platform::StringWriter out;
  ColumnAligner aligner(out);
  ASSERT_TRUE(aligner.Write("a\tb\ncc\td\n").err.ok());
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(aligner.Flush().ok());
  EXPECT_EQ(out.str(), "a   b\ncc  d\n");
  // The aligner starts afresh after a flush.
  ASSERT_TRUE(aligner.Write("xxxxx\ty\n").err.ok());
  ASSERT_TRUE(aligner.Flush().ok());
  EXPECT_EQ(out.str(), "a   b\ncc  d\nxxxxx  y\n");
}

TEST(ColumnAlignerTest, StreamErrorEndsOutput) {
  test_streams::FailingWriter out;
  ColumnAligner aligner(out);
  EXPECT_TRUE(aligner.Write("a\tb\n").err.ok());  // nothing reaches the stream yet
  EXPECT_TRUE(out.offered.empty());
  // A one-cell line flushes; the stream refuses, so the write reports it.
  platform::WriteResult r = aligner.Write("c\nd\te\n");
  EXPECT_TRUE(r.err.Is(out.err));
  EXPECT_EQ(r.n, 2u);
  // From then on nothing more is offered to the stream.
  r = aligner.Write("f\n");
  EXPECT_TRUE(r.err.Is(out.err));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(aligner.Flush().Is(out.err));
  EXPECT_EQ(out.offered.size(), 1u);
  EXPECT_EQ(out.taken, "");
}

TEST(ColumnAlignerTest, PartialWriteIsShortWrite) {
  test_streams::HalfWriter out;
  ColumnAligner aligner(out);
  ASSERT_TRUE(aligner.Write("a\tb\ncc\td\n").err.ok());
  EXPECT_TRUE(aligner.Flush().Is(platform::ErrShortWrite()));
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.taken, "a   b\n");
}

}  // namespace
}  // namespace virelle::output
