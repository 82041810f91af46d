#include "platform/os/file.h"

#include "platform/os/errno_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace virelle::platform {

namespace {

// Owns a descriptor opened for reading and closes it on every path.
class FileReader final : public Reader {
 public:
  explicit FileReader(std::string path) : path_(std::move(path)) {}
  // A descriptor that stays open, under a name for its errors.
  FileReader(int fd, std::string name) : fd_(fd), path_(std::move(name)), owned_(false) {}
  ~FileReader() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Error Open() {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return Errorf("open %s: %s", path_, ErrnoText(errno));
    return Error();
  }

  ReadResult Read(char* buffer, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {0, Errorf("read %s: %s", path_, ErrnoText(errno))};
      }
      if (n == 0) return {0, ErrEndOfFile()};
      return {static_cast<size_t>(n), Error()};
    }
  }

 private:
  int fd_ = -1;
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

std::unique_ptr<Reader> StandardInputReader() {
  return std::make_unique<FileReader>(STDIN_FILENO, "standard input");
}

}  // namespace virelle::platform
