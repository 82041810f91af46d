// The process as the console program sees it: its arguments and standard
// streams, and what the system must be told before any probe runs. Each
// system's file does its own set-up, so the entry point reads the same on
// every system.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/io.h"

namespace virelle::platform {

// Sets the process up when made, once, at the start of main:
//  - a write to a closed pipe or socket comes back as an error value that the
//    writer reports, never as a signal that ends the process;
//  - the limit on open files is raised as far as the system allows, since
//    every probe in flight holds a socket (OpenFileLimit() reads the result);
//  - where the allocator allows, the heaps of the probes' threads start large
//    enough that they seldom have to grow while many probes run at once;
//  - the standard streams carry bytes unchanged: a line feed is written as
//    it is, and input is not cut at any byte.
// The streams are not owned: the Console neither buffers nor closes them.
class Console {
 public:
  Console(int argc, char** argv);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The command-line arguments after the program name, as UTF-8 text.
  const std::vector<std::string>& Args() const { return args_; }
  Reader& In();
  Writer& Out();
  Writer& Err();

 private:
  struct Streams;  // the system's standard streams, defined by its file
  std::vector<std::string> args_;
  std::unique_ptr<Streams> streams_;
};

}  // namespace virelle::platform
