// The last step of every scan, the wizard's and the command line's alike:
// drop the infeasible results when asked, then print the list in the chosen
// format or say that nothing is left, then the scan's notices.
#pragma once

#include <string_view>
#include <vector>

#include "cli/options.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "scanner/scanner.h"

namespace virelle::cli {

// How a result list is printed.
struct PrintChoices {
  OutputFormat format = OutputFormat::kTable;
  bool feasibleOnly = false;  // keep only the feasible results
  bool indent = false;        // indent JSON
  bool inspectColumns = false;  // CSV: the inspection's columns (the -inspect run)
  bool locationColumns = false; // CSV: the location's columns (the -locate run)
};

// Returns the print choices of validated command-line options.
PrintChoices printChoicesFrom(const Options& options);

// Keeps only the feasible results when asked, then writes the list to `out`
// in the chosen format, or "no results" to `err` when nothing is left (that
// is a notice, not an error). Then writes `notices` (whole lines, possibly
// none) to `err`, also when the writer failed. Returns the writer's error.
platform::Error printResults(std::vector<scanner::Result> results, const PrintChoices& choices,
                             std::string_view notices, platform::Writer& out, platform::Writer& err);

}  // namespace virelle::cli
