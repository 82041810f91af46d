// Reading what the program under test printed: its lines, the fields of a
// CSV line, and a jq filter run over its JSON.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace virelle::testing {

// The lines of `text`, without their line feeds.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fields of one CSV line (RFC 4180: a quoted field may hold commas and
// doubles its quotes).
inline std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// What jq's `-r FILTER` prints for `input`; a failure of jq fails the test.
inline std::string Jq(const std::string& filter, const std::string& input) {
  Outcome o = RunChild({.argv = {"/usr/bin/jq", "-r", filter}, .in = Input::Bytes(input)});
  EXPECT_EQ(o.status, 0) << "jq failed: " << o.err << "\ninput:\n" << input;
  return o.out;
}

}  // namespace virelle::testing
