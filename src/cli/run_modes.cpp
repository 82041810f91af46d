#include "cli/run_modes.h"

#include "cli/internal/messages.h"

namespace virelle::cli {

// TEMPORARY: the run modes are not built yet. This stand-in scans nothing
// and reports that, so no command line can reach the network meanwhile.
platform::Error runModes(const Options&, const std::vector<std::string>&, platform::Writer&,
                         platform::Writer&) {
  return platform::Error::New(std::string(messages::kNotImplemented));
}

}  // namespace virelle::cli
