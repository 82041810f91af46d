// The notices a run prints on standard error after a batch scan that its
// limits cut, so that targets and addresses never vanish without a word.
// Every such line starts with "notice: ", like the other notices, so that
// scripts can tell them from errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scanner/scanner.h"

namespace virelle::cli {

// Returns what each AS target gave: its IPv4 networks with their addresses
// and how many are probed, the networks -max-total left unexamined, and its
// IPv6 networks, which are never scanned; empty without AS targets.
std::string asTargetNotices(const std::vector<scanner::AsTargetPlan>& plans);

// Returns the AS targets' lines, then one line per limit that cut something
// (-max-addrs, then -max-total), each naming the option, what it left out
// and how to include it; empty when nothing was cut and no AS was a target. `maxAddrs` and `maxTotal` are the limits
// the scan ran with.
std::string limitNotices(const scanner::ScanCuts& cuts, int64_t maxAddrs, int64_t maxTotal);

}  // namespace virelle::cli
