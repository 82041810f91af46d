// The console on every system: the standard streams and the set-up, written
// once over the thin system calls of console_<system>.cpp.
#include "platform/os/console.h"

#include "platform/os/errno_text.h"
#include "platform/os/internal/console.h"
#include "platform/os/internal/file.h"

namespace virelle::platform {

namespace {

// Writes to a standard stream it does not own, retrying partial writes until
// everything is taken or an error occurs.
class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(int fd) : fd_(fd) {}
  WriteResult Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      const internal::StreamIO r = internal::WriteToStream(fd_, data.data() + done, data.size() - done);
      if (r.n < 0) return {done, Errorf("write: %s", internal::StreamErrorText(r.err))};
      if (r.n == 0) return {done, ErrShortWrite()};
      done += static_cast<size_t>(r.n);
    }
    return {done, Error()};
  }
  bool IsTerminal() const override { return internal::StreamIsTerminal(fd_); }
  size_t TerminalColumns() const override { return internal::StreamTerminalColumns(fd_); }

 private:
  int fd_;
};

// Reads a standard stream it does not own.
class StreamReader final : public Reader {
 public:
  explicit StreamReader(int fd) : fd_(fd) {}
  ReadResult Read(char* buffer, size_t size) override {
    const internal::FileIO r = internal::ReadFromFile(fd_, buffer, size);
    if (r.n < 0) return {0, Errorf("read: %s", ErrnoText(r.err))};
    if (r.n == 0) return {0, ErrEndOfFile()};
    return {static_cast<size_t>(r.n), Error()};
  }

 private:
  int fd_;
};

}  // namespace

struct Console::Streams {
  StreamReader in{internal::kStandardInput};
  StreamWriter out{1};
  StreamWriter err{2};
  // What the set-up changed that outlives the program, to put back.
  unsigned saved = 0;
};

Console::Console(int argc, char** argv) : streams_(std::make_unique<Streams>()) {
  streams_->saved = internal::SetUpConsole();
  args_ = internal::CommandLineArgs(argc, argv);
}

Console::~Console() { internal::RestoreConsole(streams_->saved); }

Reader& Console::In() { return streams_->in; }
Writer& Console::Out() { return streams_->out; }
Writer& Console::Err() { return streams_->err; }

}  // namespace virelle::platform
