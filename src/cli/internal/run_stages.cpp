#include "cli/internal/run_stages.h"

#include <utility>

#include "cli/internal/messages.h"
#include "cli/exit_status.h"
#include "cli/options.h"
#include "platform/base/format.h"
#include "platform/base/text.h"

namespace virelle::cli {

using platform::Error;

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
    // An error can carry a target's text; on a terminal its controls are
    // made inert.
    const std::string line = platform::Format(messages::kErrorLine, e);
    (void)platform::WriteAll(err, err.IsTerminal() ? platform::TerminalSafe(line, /*keepLineFeeds=*/true) : line);
    return kExitError;
  }
  return kExitSuccess;
}

}  // namespace virelle::cli
