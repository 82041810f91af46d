// The program's driver: reads the command line, then starts the wizard,
// prints the version, or checks the option values and hands over to the run
// modes. It returns the exit status instead of ending the process, so tests
// can drive it in-process.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "platform/base/error.h"
#include "platform/base/io.h"

namespace virelle::cli {

// Exit statuses of the program.
inline constexpr int kExitSuccess = 0;      // done, or help shown
inline constexpr int kExitError = 1;        // the run returned an error
inline constexpr int kExitUsageError = 2;   // the command line did not parse

// The errors of a run that an interrupt stopped part-way, one per exit
// status: 130 for Ctrl-C (SIGINT), 143 for a termination request (SIGTERM).
// Wrapped in an error whose message is the "interrupted: " line, they end
// the run with their status after that line.
const platform::Error& ErrInterruptedByUser();
const platform::Error& ErrInterruptedByTermination();
inline constexpr int kExitInterrupted = 130;
inline constexpr int kExitTerminated = 143;

// Returns `options` with the output format parsed into Options::format, or
// the first failed check of the option values, in a fixed order
// (concurrency, max-addrs, max-total, xver, output).
platform::ErrorOr<Options> ValidateOptions(Options options);

// Runs the program with the arguments after its name, reading answers from
// `in`, results to `out`, messages to `err`; returns the exit status.
int run(const std::vector<std::string>& args, platform::Reader& in, platform::Writer& out,
        platform::Writer& err);

}  // namespace virelle::cli
