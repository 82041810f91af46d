// The three writers of a result list: an aligned plain-text table for people,
// JSON and CSV for scripts. Each prints the records in the order given and
// reports only the stream's errors.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/io.h"
#include "scanner/scanner.h"

namespace virelle::output {

// Where a table goes. The default is a pipe or a file, which get the fixed
// layout byte for byte; a terminal a person reads gets "<1" for a handshake
// under a millisecond, where the fixed layout leaves the cell empty.
struct TableTarget {
  bool Terminal = false;
};

// Prints `results` as an aligned table with a header and a separator line.
platform::Error WriteTable(platform::Writer& out, const std::vector<scanner::Result>& results,
                           const TableTarget& target = {});

// Prints `results` as one JSON array, indented with two spaces when `indent`
// is set, compact otherwise, followed by a line feed, in a single write.
platform::Error WriteJSON(platform::Writer& out, const std::vector<scanner::Result>& results,
                          bool indent);

// Prints `result` as one compact JSON object with the members and encoding
// of WriteJSON, followed by a line feed, in a single write: a line of JSON
// lines output.
platform::Error WriteJSONLine(platform::Writer& out, const scanner::Result& result);

// Prints `results` as CSV with a header row and line-feed row ends. With
// `inspectColumns` (the -inspect run) the columns of kInspectionColumns follow
// the last one, empty in a row that was not inspected; without it no byte
// differs from a scan that never heard of inspections. With
// `locationColumns` (the -locate run) the columns of kLocationColumns come
// last, empty in a row that reached no address.
platform::Error WriteCSV(platform::Writer& out, const std::vector<scanner::Result>& results,
                         bool inspectColumns = false, bool locationColumns = false);

// The headers of the inspection's CSV columns, in order.
extern const std::span<const std::string_view> kInspectionColumns;

// The headers of the location's CSV columns, in order: the members of the
// JSON object "location".
extern const std::span<const std::string_view> kLocationColumns;

}  // namespace virelle::output
