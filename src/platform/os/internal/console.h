// The system calls under the console (console_<system>.cpp), for
// console.cpp, which holds the streams' logic once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace virelle::platform::internal {

// The outcome of one write to a standard stream: bytes taken, or -1 with
// the system's error code in `err` (StreamErrorText words it).
struct StreamIO {
  long n = 0;
  int err = 0;
};

// Writes what standard stream `fd` takes now, up to `size` bytes; retries
// a write cut short by a signal.
StreamIO WriteToStream(int fd, const char* data, size_t size);
// The system's text for error code `err` of WriteToStream ("broken pipe").
std::string StreamErrorText(int err);
// True iff standard stream `fd` is a terminal.
bool StreamIsTerminal(int fd);
// The columns of the terminal on `fd`, read afresh; 0 when unknown.
size_t StreamTerminalColumns(int fd);

// Sets the process up as the Console promises; returns what
// RestoreConsole puts back at the end (0: nothing).
unsigned SetUpConsole();
void RestoreConsole(unsigned saved);

// The command-line arguments after the program name, as UTF-8 text.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

}  // namespace virelle::platform::internal
