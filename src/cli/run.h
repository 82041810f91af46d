// The program's entry: reads the command line, then starts the wizard,
// prints the version, or checks the option values and hands over to the run
// modes. Nothing in the front end includes this header; it is for main and
// the tests. It returns the exit status instead of ending the process, so tests
// can drive it in-process.
#pragma once

#include <string>
#include <vector>

#include "cli/exit_status.h"
#include "cli/options.h"
#include "platform/base/error.h"
#include "platform/base/io.h"

namespace virelle::cli {

// Runs the program with the arguments after its name, reading answers from
// `in`, results to `out`, messages to `err`; returns the exit status.
int run(const std::vector<std::string>& args, platform::Reader& in, platform::Writer& out,
        platform::Writer& err);

}  // namespace virelle::cli
