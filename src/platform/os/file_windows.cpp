#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "platform/os/file.h"
#include "platform/os/errno_text.h"
#include "platform/os/internal/error_windows.h"

namespace virelle::platform {

namespace {

// Owns a C runtime descriptor opened for reading, in binary mode (no CR LF
// translation, no stop at 0x1A), and closes it on every path.
class FileReader final : public Reader {
 public:
  explicit FileReader(std::string path) : path_(std::move(path)) {}
  // Reads `fd`, which stays open; the console put it in binary mode.
  FileReader(int fd, std::string name) : fd_(fd), path_(std::move(name)), owned_(false) {}
  ~FileReader() override {
    if (fd_ >= 0 && owned_) ::_close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Error Open() {
    std::wstring wide;
    if (Error err = internal::WideFromUTF8(path_, wide)) return Errorf("open %s: %w", path_, err);
    // Windows refuses to open a directory at all; Linux opens it and fails
    // the first read. Reporting it at the read keeps the messages alike.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      directory_ = true;
      return Error();
    }
    fd_ = ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd_ < 0) return Errorf("open %s: %s", path_, ErrnoText(errno));
    return Error();
  }

  ReadResult Read(char* buffer, size_t size) override {
    if (directory_) return {0, Errorf("read %s: %s", path_, ErrnoText(EISDIR))};
    // _read takes an unsigned int count.
    const unsigned chunk = size > 0x40000000 ? 0x40000000u : static_cast<unsigned>(size);
    const int n = ::_read(fd_, buffer, chunk);
    if (n < 0) return {0, Errorf("read %s: %s", path_, ErrnoText(errno))};
    if (n == 0) return {0, ErrEndOfFile()};
    return {static_cast<size_t>(n), Error()};
  }

 private:
  int fd_ = -1;
  bool directory_ = false;
  std::string path_;
  bool owned_ = true;
};

}  // namespace

ErrorOr<std::unique_ptr<Reader>> OpenFileReader(const std::string& path) {
  // Made before the file is opened, so no path can leave the descriptor open.
  auto reader = std::make_unique<FileReader>(path);
  if (Error err = reader->Open()) return err;
  return std::unique_ptr<Reader>(std::move(reader));
}

std::unique_ptr<Reader> StandardInputReader() { return std::make_unique<FileReader>(0, "standard input"); }

}  // namespace virelle::platform
