// The location database in a build without libloc: every open fails, so
// -locate and AS targets say so and nothing else changes.
#include "platform/library/location.h"

namespace virelle::platform {

struct LocationDb::Impl {};

bool LocationAvailable() { return false; }

const Error& ErrLocationDbMissing() {
  static const Error kMissing = Error::New("no such file");
  return kMissing;
}

std::vector<std::string> DefaultLocationDbPaths() { return {}; }

LocationDb::LocationDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocationDb::~LocationDb() = default;

ErrorOr<std::shared_ptr<const LocationDb>> LocationDb::Open(const std::string&) {
  return Error::New("not available in this build");
}

Placement LocationDb::Lookup(const IPAddr&) const { return {}; }

std::string LocationDb::AsName(uint32_t) const { return ""; }

std::vector<IPPrefix> LocationDb::Networks(uint32_t) const { return {}; }

}  // namespace virelle::platform
