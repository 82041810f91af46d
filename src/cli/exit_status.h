// The exit statuses of the program, and the errors of a run that an
// interrupt stopped part-way, which end it with a status of their own.
#pragma once

#include "platform/base/error.h"

namespace virelle::cli {

inline constexpr int kExitSuccess = 0;      // done, or help shown
inline constexpr int kExitError = 1;        // the run returned an error
inline constexpr int kExitUsageError = 2;   // the command line did not parse
inline constexpr int kExitInterrupted = 130;  // Ctrl-C (SIGINT) stopped a scan
inline constexpr int kExitTerminated = 143;   // a termination request (SIGTERM) stopped a scan

// One per interrupted status. Wrapped in an error whose message is the
// "interrupted: " line, they end the run with their status after that line.
const platform::Error& ErrInterruptedByUser();
const platform::Error& ErrInterruptedByTermination();

}  // namespace virelle::cli
