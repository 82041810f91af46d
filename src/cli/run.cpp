#include "cli/run.h"

#include <new>

#include "cli/internal/messages.h"
#include "cli/internal/run_stages.h"
#include "cli/run_modes.h"
#include "cli/wizard.h"
#include "platform/base/io.h"

namespace virelle::cli {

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
