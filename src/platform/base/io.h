// Byte streams: the sink every writer prints to and the source the wizard
// reads answers from, in memory here; the standard streams (console.h),
// files (file.h) and connections (socket.h) provide the same interfaces. A write
// on a closed pipe or a full device is an error value, never a signal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace virelle::platform {

struct WriteResult {
  size_t n = 0;  // bytes taken
  Error err;
};

// A byte sink. Write takes what it can and reports how much and any error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view data) = 0;
  // True iff the sink is a terminal that a person watches, where a line
  // may be overwritten in place.
  virtual bool IsTerminal() const { return false; }
  // The width of that terminal in columns as the system reports it now (it
  // changes when the window is resized); 0 when unknown or not a terminal.
  virtual size_t TerminalColumns() const { return 0; }
};

// The error of a write that took fewer bytes than offered without an error of
// its own ("short write").
const Error& ErrShortWrite();

// Writes all of `data` with one call of w.Write; a partial write without an
// error becomes ErrShortWrite().
Error WriteAll(Writer& w, std::string_view data);

// Appends everything to a string.
class StringWriter : public Writer {
 public:
  WriteResult Write(std::string_view data) override {
    text_.append(data);
    return {data.size(), Error()};
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// The error a Reader returns at end of input ("EOF").
const Error& ErrEndOfFile();

struct ReadResult {
  size_t n = 0;  // bytes placed in the buffer; 0 only with an error
  Error err;     // ErrEndOfFile() at end of input
};

// A byte source.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(char* buffer, size_t size) = 0;
};

// Reads from a string, `chunk` bytes at most per call (to exercise callers
// that must cope with short reads).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string text, size_t chunk = SIZE_MAX)
      : text_(std::move(text)), chunk_(chunk) {}
  ReadResult Read(char* buffer, size_t size) override;

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t chunk_;
};

}  // namespace virelle::platform
