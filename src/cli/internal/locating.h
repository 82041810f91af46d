// What a run needs to tell where sites sit: the location database, opened
// before any probe when -locate or an AS target asks for it, and this
// server's own place, which rows are compared with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "platform/base/error.h"
#include "platform/library/location.h"
#include "platform/os/interfaces.h"
#include "scanner/scanner.h"

namespace virelle::cli {

// The database and this server's place, for the scan's configuration.
struct Locating {
  std::shared_ptr<const platform::LocationDb> db;  // none when nothing asks for it
  uint32_t selfAsn = 0;                            // 0 when unknown
  std::string notices;                             // the "this server" line of -locate
};

// Returns the first AS target ("AS64500") among `targets`, "" when none.
std::string firstAsTarget(const std::vector<std::string>& targets);

// Opens the database at `path`, or when it is empty the first of `defaults`
// that exists. Fails with the messages of a missing database, an unreadable
// one (naming it and why) or a build without libloc (naming `asker`).
platform::ErrorOr<std::shared_ptr<const platform::LocationDb>> openLocationDb(
    const std::string& asker, const std::string& path, const std::vector<std::string>& defaults);

// Describes a place as the notices do: "AS64500 Example Hosting, DE", the
// name and the country left out when unknown.
std::string placeText(const scanner::Location& at);

// Prepares what `options` and `targets` ask for: nothing without -locate and
// AS targets; else the database (from -location-db or the default places),
// and with -locate this server's place: -self, else the public address of
// `interfaces`, looked up like a row's. Fails before any probe.
platform::ErrorOr<Locating> prepareLocating(const Options& options, const std::vector<std::string>& targets,
                                            const std::vector<platform::InterfaceAddress>& interfaces);

}  // namespace virelle::cli
