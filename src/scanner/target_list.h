// The text of a target list: the comma-separated form every front end reads
// and a batch scan takes, and the built-in candidates scanned when it names
// no target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace virelle::scanner {

// Returns a copy of the built-in candidates scanned when no target is given:
// ten large public web sites, each written as "name:443".
std::vector<std::string> defaultCandidates();

// Splits `targets` on ",", trims each piece of white space and drops empty
// pieces. Every front end reads comma-separated targets this way.
std::vector<std::string> SplitTargetList(std::string_view targets);

// Joins `targets` with "," into the text a batch scan takes; an empty list
// gives the empty text, which scans the built-in candidates.
std::string JoinTargetList(const std::vector<std::string>& targets);

}  // namespace virelle::scanner
