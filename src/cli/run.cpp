#include "cli/run.h"

#include <new>

#include "cli/internal/messages.h"
#include "cli/internal/run_stages.h"
#include "cli/run_modes.h"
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
  platform::ErrorOr<OutputFormat> format = ParseOutputFormat(o.output);
  if (!format.ok()) return format.error();
  o.format = *format;
  return o;
}

namespace {

// Everything after a successful parse; its error is the run's error.
Error runParsed(const ParsedArgs& parsed, platform::Reader& in, platform::Writer& out,
                platform::Writer& err, const RunStages& stages) {
  // A bare command line (no option, not even one set to its default, and no
  // positional argument) starts the dialogue.
  if (parsed.optionsSet == 0 && parsed.positional.empty()) return stages.interactive(in, out, err);

  if (parsed.options.version) {
    return platform::WriteAll(out, platform::Format(messages::kVersionLine, messages::kVersion));
  }
  platform::ErrorOr<Options> options = ValidateOptions(parsed.options);
  if (!options.ok()) return options.error();
  return stages.modes(*options, parsed.positional, out, err);
}

}  // namespace

int runWithStages(const std::vector<std::string>& args, platform::Reader& in,
                  platform::Writer& out, platform::Writer& err, const RunStages& stages) {
  ParsedArgs parsed = ParseArgs(args);
  switch (parsed.status) {
    case ParseStatus::kHelp:
      printUsage(err);
      return kExitSuccess;
    case ParseStatus::kError:
      // Like the usage text, the message is best effort: the status tells.
      (void)platform::WriteAll(err, parsed.errorMessage + "\n");
      printUsage(err);
      return kExitUsageError;
    case ParseStatus::kOk:
      break;
  }
  if (Error e = runParsed(parsed, in, out, err, stages)) {
    // An interrupted scan has printed what it found; its line says how far
    // it got, and the status says why it stopped.
    for (auto [sentinel, status] : {std::pair{ErrInterruptedByUser(), kExitInterrupted},
                                    std::pair{ErrInterruptedByTermination(), kExitTerminated}}) {
      if (e.Is(sentinel)) {
        (void)platform::WriteAll(err, e.message() + "\n");
        return status;
      }
    }
    (void)platform::WriteAll(err, platform::Format(messages::kErrorLine, e));
    return kExitError;
  }
  return kExitSuccess;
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
