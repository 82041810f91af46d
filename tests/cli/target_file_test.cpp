#include "cli/target_file.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "support/open_files.h"
#include "support/scratch_dir.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace virelle::cli {
namespace {

// A scratch directory removed with everything in it when the test ends.
class TargetFileTest : public virelle::testing::ScratchDirTest {};

using Lines = std::vector<std::string>;
const std::string kBOM = "\xEF\xBB\xBF";

TEST_F(TargetFileTest, Entries) {
  struct Case {
    std::string name, content;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"blank and comment lines", "\n  \n# one\n\t# two\n#\n", {}},
      {"LF line ends", "a.example\nb.example\n", {"a.example", "b.example"}},
      {"CR LF line ends", "a.example\r\nb.example\r\n", {"a.example", "b.example"}},
      {"last line without line end", "a\nb", {"a", "b"}},
      {"last line ending in CR", "a\nb\r", {"a", "b"}},
      {"lone CR inside a line", "a\rb\n", {"a\rb"}},
      {"mark before a target", kBOM + "example.com\n", {"example.com"}},
      {"first line only the mark", kBOM + "\r\nexample.com", {"example.com"}},
      {"mark then blanks", kBOM + "  a\n", {"a"}},
      {"mark on a later line stays", "a\n" + kBOM + "b\n", {"a", kBOM + "b"}},
      {"mark after a blank stays", " " + kBOM + "a\n", {kBOM + "a"}},
      {"Unicode white space", "\u00a0a\u3000\n\t\v\f b \r\n\u0085c\u2028\n", {"a", "b", "c"}},
      {"no trailing comments", "  # indented comment\n192.0.2.1 # note\n", {"192.0.2.1 # note"}},
      {"commas kept whole", "192.0.2.1, 192.0.2.2\n", {"192.0.2.1, 192.0.2.2"}},
      {"duplicates kept in order", "b\na\nb\n", {"b", "a", "b"}},
      {"raw bytes", "\xff\xfe x\n", {"\xff\xfe x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadLinesResult r = readLines(write(c.content));
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.lines, c.want);
  }
}

TEST_F(TargetFileTest, LineLengthLimit) {
  const std::string longest(65535, 'a');
  struct Case {
    std::string name, content;
    Lines want;
    bool tooLong;
  };
  const std::vector<Case> cases = {
      {"line and LF fill 64 KiB", longest + "\nb\n", {longest, "b"}, false},
      {"last line just below the limit", "b\n" + longest, {"b", longest}, false},
      {"line and CR LF exceed 64 KiB", "b\n" + longest + "\r\nc\n", {"b"}, true},
      {"64 KiB line and LF", "b\n" + longest + "a\nc\n", {"b"}, true},
      {"last line of 64 KiB", "b\n" + longest + "a", {"b"}, true},
      {"line of 70,000 bytes", "x\n# c\n" + std::string(70000, 'z') + "\ny\n", {"x"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write(c.content);
    ReadLinesResult r = readLines(path);
    if (c.tooLong) {
      EXPECT_NE(r.err.message().find("line too long"), std::string::npos) << r.err.message();
      EXPECT_NE(r.err.message().find(path), std::string::npos) << r.err.message();
    } else {
      EXPECT_TRUE(r.err.ok()) << r.err.message();
    }
    EXPECT_EQ(r.lines, c.want);
  }
}

// A file far larger than the line buffer is read whole, line after line.
TEST_F(TargetFileTest, FileLongerThanTheBuffer) {
  std::string content;
  Lines want;
  for (int i = 0; i < 20000; ++i) {
    want.push_back("host" + std::to_string(i) + ".example");
    content += want.back() + (i % 2 ? "\r\n" : "\n");
  }
  ReadLinesResult r = readLines(write(content));
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.lines, want);
}

TEST_F(TargetFileTest, OpenAndReadErrors) {
  ReadLinesResult missing = readLines(dir_ + "/missing.txt");
  EXPECT_EQ(missing.err.message(), "open " + dir_ + "/missing.txt: no such file or directory");
  EXPECT_TRUE(missing.lines.empty());

  ReadLinesResult directory = readLines(dir_);
  EXPECT_EQ(directory.err.message(), "read " + dir_ + ": is a directory");
  EXPECT_TRUE(directory.lines.empty());
}

// Every path of the reader (lines read, a line too long, a directory, a
// missing file) leaves nothing open: neither the file it read nor any other
// descriptor, where this process's descriptors can be counted.
TEST_F(TargetFileTest, ClosesTheFileOnEveryPath) {
  const std::vector<std::string> paths = {write("a\nb\n"), write(std::string(70000, 'z')), dir_,
                                          dir_ + "/missing.txt"};
  {
    // The check sees a file held open, so its "not open" below means closed.
    std::ifstream held(paths[0]);
    ASSERT_TRUE(held.is_open());
    ASSERT_TRUE(virelle::testing::HoldsOpen(paths[0]));
  }
  const std::optional<size_t> before = virelle::testing::OpenDescriptorCount();
  for (int round = 0; round < 3; ++round) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      (void)readLines(path);
      EXPECT_FALSE(virelle::testing::HoldsOpen(path));
    }
  }
  if (before) {
    EXPECT_EQ(virelle::testing::OpenDescriptorCount(), before);
  }
}

}  // namespace
}  // namespace virelle::cli
