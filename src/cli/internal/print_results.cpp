#include "cli/internal/print_results.h"

#include <utility>

#include "cli/internal/messages.h"
#include "output/output.h"

namespace virelle::cli {

PrintChoices printChoicesFrom(const Options& options) {
  return PrintChoices{options.format, options.feasibleOnly, options.indent, options.inspect, options.locate};
}

namespace {

platform::Error write(const std::vector<scanner::Result>& results, const PrintChoices& choices,
                      platform::Writer& out) {
  switch (choices.format) {
    case OutputFormat::kCSV:
      return output::WriteCSV(out, results, choices.inspectColumns, choices.locationColumns);
    case OutputFormat::kJSON:
      return output::WriteJSON(out, results, choices.indent);
    case OutputFormat::kJSONLines:
      for (const scanner::Result& r : results) {
        if (platform::Error e = output::WriteJSONLine(out, r)) return e;
      }
      return platform::Error();
    case OutputFormat::kTable:
      break;
  }
  return output::WriteTable(out, results);
}

}  // namespace

platform::Error printResults(std::vector<scanner::Result> results, const PrintChoices& choices,
                             std::string_view notices, platform::Writer& out, platform::Writer& err) {
  if (choices.feasibleOnly) {
    std::erase_if(results, [](const scanner::Result& r) { return !r.Feasible; });
  }
  platform::Error written;
  if (results.empty()) {
    // A notice, not a result: it goes to the error stream, and the run still
    // succeeds, so a write failure here is not worth failing it.
    (void)platform::WriteAll(err, messages::kNoResults);
  } else {
    written = write(results, choices, out);
  }
  // Said after the results, where a reader of a long list looks last; like
  // "no results", best effort.
  (void)platform::WriteAll(err, notices);
  return written;
}

}  // namespace virelle::cli
