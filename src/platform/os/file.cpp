// File readers on every system, written once over the thin system calls
// of file_<system>.cpp.
#include "platform/os/file.h"

#include <cerrno>

#include "platform/os/errno_text.h"
#include "platform/os/internal/file.h"

namespace virelle::platform {

namespace {

// Owns a file opened for reading and closes it on every path, or reads a
// descriptor that stays open.
class FileReader final : public Reader {
 public:
  explicit FileReader(std::string path) : name_(std::move(path)) {}
  // A descriptor that stays open, under a name for its errors.
  FileReader(int fd, std::string name) : file_{fd, false}, name_(std::move(name)), owned_(false) {}
  ~FileReader() override {
    if (owned_ && file_.fd >= 0) internal::CloseFile(file_.fd);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Error Open() {
    ErrorOr<internal::OpenedFile> file = internal::OpenForReading(name_);
    if (!file.ok()) return Errorf("open %s: %w", name_, file.error());
    file_ = *file;
    return Error();
  }

  ReadResult Read(char* buffer, size_t size) override {
    if (file_.directory) return {0, Errorf("read %s: %s", name_, ErrnoText(EISDIR))};
    const internal::FileIO r = internal::ReadFromFile(file_.fd, buffer, size);
    if (r.n < 0) return {0, Errorf("read %s: %s", name_, ErrnoText(r.err))};
    if (r.n == 0) return {0, ErrEndOfFile()};
    return {static_cast<size_t>(r.n), Error()};
  }

 private:
  internal::OpenedFile file_;
  std::string name_;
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
  return std::make_unique<FileReader>(internal::kStandardInput, "standard input");
}

}  // namespace virelle::platform
