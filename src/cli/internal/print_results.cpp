#include "cli/internal/print_results.h"

#include <cstdio>
#include <utility>

#include "cli/internal/messages.h"
#include "output/output.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "scanner/inspect.h"

namespace virelle::cli {

PrintChoices printChoicesFrom(const Options& options) {
  return PrintChoices{options.format, options.feasibleOnly, options.indent, options.inspect, options.locate};
}

namespace {

platform::Error write(const std::vector<scanner::Result>& results, const PrintChoices& choices,
                      platform::Writer& out) {
  switch (choices.format) {
    case OutputFormat::kCSV: {
      // CSV writes fields byte for byte, so on a terminal a certificate's
      // escape sequences would reach it: there the controls are written as
      // the table writes them. A pipe or a file gets the bytes.
      if (!out.IsTerminal()) return output::WriteCSV(out, results, choices.inspectColumns, choices.locationColumns);
      platform::StringWriter csv;
      (void)output::WriteCSV(csv, results, choices.inspectColumns, choices.locationColumns);
      return platform::WriteAll(out, platform::TerminalSafe(csv.str(), /*keepLineFeeds=*/true));
    }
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
  return output::WriteTable(out, results, output::TableTarget{.Terminal = out.IsTerminal()});
}

// "a", "a and b", "a, b and c".
std::string spokenList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// The row's name and where it was reached: "name (address:port)", or
// "name:port" for a row probed by name.
std::string placeOf(const scanner::Result& r) {
  std::string name = platform::TerminalSafe(r.Host);
  if (r.IP.empty()) return platform::Format(messages::kTargetWithPort, name, r.Port);
  std::string address = r.IP.find(':') == std::string::npos ? r.IP : "[" + r.IP + "]";
  return platform::Format(messages::kBestPickPlace, name,
                          platform::Format(messages::kTargetWithPort, address, r.Port));
}

}  // namespace

std::string bestPickLine(const std::vector<scanner::Result>& ranked) {
  for (const scanner::Result& r : ranked) {
    if (!r.Feasible || !r.Inspected) continue;
    const scanner::Inspection& in = *r.Inspected;
    if (scanner::WeighNotes(in.Notes).breaks > 0) {
      return platform::Format(messages::kNoPickFreeOfBreaks, placeOf(r), spokenList(in.Notes));
    }
    char median[32];
    std::snprintf(median, sizeof median, "%.1f", in.HandshakeMs.Median);
    std::string notes = in.Notes.empty() ? std::string(messages::kBestPickNoNotes)
                                         : platform::Format(messages::kBestPickStandsOut, spokenList(in.Notes));
    return platform::Format(messages::kBestPick, placeOf(r), notes, std::string(median));
  }
  return "";
}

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
    if (!written && choices.inspectColumns && choices.format == OutputFormat::kTable && err.IsTerminal()) {
      (void)platform::WriteAll(err, bestPickLine(results));
    }
  }
  // Said after the results, where a reader of a long list looks last; like
  // "no results", best effort.
  writeNotices(err, notices);
  return written;
}

void writeNotices(platform::Writer& err, std::string_view lines) {
  if (lines.empty()) return;
  // Notices name targets as written in a file; on a terminal their controls
  // are made inert like the table's.
  (void)platform::WriteAll(err, err.IsTerminal() ? platform::TerminalSafe(lines, /*keepLineFeeds=*/true)
                                                 : std::string(lines));
}

}  // namespace virelle::cli
