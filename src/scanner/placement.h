// Placing addresses with the location database: a row's Location, and AS
// targets ("AS64500"), which stand for the networks of an autonomous system.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/ip.h"
#include "platform/library/location.h"
#include "scanner/scanner.h"

namespace virelle::scanner {

// Returns the AS number of an AS target: "AS" or "as" (either case) followed
// by a decimal number from 1 to 4294967295 with no leading zero, surrounding
// white space ignored; nullopt for any other text.
std::optional<uint32_t> ParseAsTarget(std::string_view target);

// Returns where `addr` sits in `db`; SameAs holds when its AS is `selfAsn`
// and that is known (not 0).
Location Place(const platform::LocationDb& db, const platform::IPAddr& addr, uint32_t selfAsn);

}  // namespace virelle::scanner
