#include "cli/exit_status.h"

namespace virelle::cli {

const platform::Error& ErrInterruptedByUser() {
  static const platform::Error kError = platform::Error::New("interrupted");
  return kError;
}

const platform::Error& ErrInterruptedByTermination() {
  static const platform::Error kError = platform::Error::New("terminated");
  return kError;
}

}  // namespace virelle::cli
