// Files read by name. Names are UTF-8 text on every system; the system's
// file opens them in its own encoding and reports failures in the same words
// as every other system call here ("open targets.txt: no such file or
// directory").
#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace virelle::platform {

// Opens the file at `path` (UTF-8) for reading. The Reader owns the file and
// closes it when destroyed; its read errors name the path ("read PATH: is a
// directory"). Fails with "open PATH: REASON".
ErrorOr<std::unique_ptr<Reader>> OpenFileReader(const std::string& path);

// Returns a Reader of the process's standard input, which it leaves open;
// its read errors name it ("read standard input: ...").
std::unique_ptr<Reader> StandardInputReader();

}  // namespace virelle::platform
