// The two stages a run hands over to after a successful parse, as values, so
// that tests can drive the entry's rules without starting a dialogue or a
// scan.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "platform/base/error.h"
#include "platform/base/io.h"

namespace virelle::cli {

// What `run` calls after parsing: the wizard for a bare command line, the run
// modes after validation.
struct RunStages {
  std::function<platform::Error(platform::Reader& in, platform::Writer& out, platform::Writer& err)>
      interactive;
  std::function<platform::Error(const Options& options, const std::vector<std::string>& positional,
                                platform::Writer& out, platform::Writer& err)>
      modes;
};

// `run` with the given stages in place of runInteractive and runModes.
int runWithStages(const std::vector<std::string>& args, platform::Reader& in,
                  platform::Writer& out, platform::Writer& err, const RunStages& stages);

}  // namespace virelle::cli
