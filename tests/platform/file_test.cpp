/*
 * Reads files back through the Reader that OpenFileReader returns and checks that contents come
 * back byte for byte whatever the buffer size, that names in UTF-8 open, and that error messages
 * start with the failed operation and the path. Files are made under the scratch directory dir_,
 * and readAll drains a reader until its first error, which has to be end of file.
 */
#include "platform/os/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch_dir.h"

namespace virelle::platform {
namespace {

using FileReaderTest = testing::ScratchDirTest;

std::string readAll(Reader& reader, size_t chunk) {
  std::string text;
  std::string buffer(chunk, '\0');
  for (;;) {
    ReadResult r = reader.Read(buffer.data(), buffer.size());
    // Appends before looking at err, so bytes that arrive together with an error are kept.
    text.append(buffer, 0, r.n);
    if (r.err) {
      EXPECT_TRUE(r.err.Is(ErrEndOfFile())) << r.err.message();
      return text;
    }
  }
}

TEST_F(FileReaderTest, ReadsEveryByteThenEndOfFile) {
  // The explicit length 6 keeps the text after the NUL, where a plain literal would end. With
  // 70,000 more bytes the content exceeds even the 65,536-byte chunk, so no chunk size here gets
  // it in one read.
  const std::string content = std::string("a\0b\r\n\x1A", 6) + std::string(70000, 'x');
  const std::string path = write(content);
  for (const size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
    SCOPED_TRACE(chunk);
    ErrorOr<std::unique_ptr<Reader>> reader = OpenFileReader(path);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    EXPECT_EQ(readAll(**reader, chunk), content);
  }
}

TEST_F(FileReaderTest, NamesInUTF8) {
  const std::string path = dir_ + "/cibles-\xC3\xA9t\xC3\xA9.txt";
  // A path made from UTF-8 bytes, which a narrow name is only on Linux.
  std::ofstream(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary) << "x";
  ErrorOr<std::unique_ptr<Reader>> reader = OpenFileReader(path);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  EXPECT_EQ(readAll(**reader, 16), "x");
}

TEST_F(FileReaderTest, ErrorsNameThePath) {
  ErrorOr<std::unique_ptr<Reader>> missing = OpenFileReader(dir_ + "/missing.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/missing.txt: no such file or directory");

  // Opening a directory succeeds and only the first read fails, which is why the message starts
  // with "read" and not "open".
  ErrorOr<std::unique_ptr<Reader>> directory = OpenFileReader(dir_);
  ASSERT_TRUE(directory.ok()) << directory.error().message();
  char byte;
  EXPECT_EQ((*directory)->Read(&byte, 1).err.message(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace virelle::platform
