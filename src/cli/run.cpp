#include "cli/run.h"

#include <new>

#include "cli/internal/messages.h"
#include "cli/internal/run_stages.h"
#include "cli/run_modes.h"
#include "cli/target_file.h"
#include "cli/wizard.h"
#include "platform/base/text.h"

namespace virelle::cli {

using platform::Errorf;
using platform::Error;

const Error& ErrInterruptedByUser() {
  static const Error kError = Error::New("interrupted");
  return kError;
}

const Error& ErrInterruptedByTermination() {
  static const Error kError = Error::New("terminated");
  return kError;
}

platform::ErrorOr<Options> ValidateOptions(Options o) {
  if (o.concurrency < 1) return Errorf(messages::kInvalidConcurrency, o.concurrency);
  if (o.maxAddrs < 0) return Errorf(messages::kInvalidMaxAddrs, o.maxAddrs);
  if (o.maxTotal < 1) return Errorf(messages::kInvalidMaxTotal, o.maxTotal);
  if (o.xver < 0 || o.xver > 2) return Errorf(messages::kInvalidXver, o.xver);
  if (o.rate < 0) return Errorf(messages::kInvalidRate, o.rate);
  platform::ErrorOr<OutputFormat> format = ParseOutputFormat(o.output);
  if (!format.ok()) return format.error();
  o.format = *format;
  if (o.input == kStandardInputPath && o.exclude == kStandardInputPath) {
    return Error::New(std::string(messages::kBothReadStandardInput));
  }
  return o;
}

int run(const std::vector<std::string>& args, platform::Reader& in, platform::Writer& out,
        platform::Writer& err) {
  // Memory that runs out where no scan could turn it into an error value
  // still ends the run with an error line and status 1, not an abort. The
  // line is written as it is, since formatting it could fail the same way.
  try {
    // The wizard and the run modes: see wizard.h and run_modes.h.
    return runWithStages(args, in, out, err, RunStages{runInteractive, runModes});
  } catch (const std::bad_alloc&) {
    (void)platform::WriteAll(err, messages::kOutOfMemoryLine);
    return kExitError;
  }
}

}  // namespace virelle::cli
