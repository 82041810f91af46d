// The last step of every scan, the wizard's and the command line's alike:
// drop the infeasible results when asked, then print the list in the chosen
// format or say that nothing is left, then the scan's notices.
#pragma once

#include <string>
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
  // The -inspect run: CSV's inspection columns, and the best pick after a
  // table when the error stream is a terminal.
  bool inspectColumns = false;
  bool locationColumns = false; // CSV: the location's columns (the -locate run)
};

// Returns the print choices of validated command-line options.
PrintChoices printChoicesFrom(const Options& options);

// The line that names the best pick among `ranked` (rows in the scan's
// order): the first feasible inspected row, or, when that row has a note
// that breaks, a line saying none is free of breaks. Empty when no feasible
// row was inspected.
std::string bestPickLine(const std::vector<scanner::Result>& ranked);

// Keeps only the feasible results when asked, then writes the list to `out`
// in the chosen format, or "no results" to `err` when nothing is left (that
// is a notice, not an error), then the best pick of an -inspect run's table
// to `err` when it is a terminal. Then writes `notices` (whole lines, possibly
// none) to `err`, also when the writer failed. Returns the writer's error.
// CSV on a terminal has its control characters made inert.
platform::Error printResults(std::vector<scanner::Result> results, const PrintChoices& choices,
                             std::string_view notices, platform::Writer& out, platform::Writer& err);

// Writes whole notice lines to `err`, best effort; on a terminal with their
// control characters made inert.
void writeNotices(platform::Writer& err, std::string_view lines);

}  // namespace virelle::cli
