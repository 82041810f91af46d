#include "cli/internal/locating.h"

#include <utility>

#include "cli/internal/messages.h"
#include "netsafe/public_address.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "scanner/placement.h"

namespace virelle::cli {

using platform::Error;

std::string firstAsTarget(const std::vector<std::string>& targets) {
  for (const std::string& target : targets) {
    if (scanner::ParseAsTarget(target)) return std::string(platform::TrimSpace(target));
  }
  return "";
}

platform::ErrorOr<std::shared_ptr<const platform::LocationDb>> openLocationDb(
    const std::string& asker, const std::string& path, const std::vector<std::string>& defaults) {
  if (!platform::LocationAvailable()) return Error::New(platform::Format(messages::kLocationNotBuilt, asker));
  if (!path.empty()) {
    platform::ErrorOr<std::shared_ptr<const platform::LocationDb>> db = platform::LocationDb::Open(path);
    if (!db.ok()) return platform::Errorf(messages::kLocationDbUnreadable, db.error());
    return db;
  }
  // The first place that holds a file decides: a damaged database there is
  // an error, never a reason to fall back on an older one.
  for (const std::string& place : defaults) {
    platform::ErrorOr<std::shared_ptr<const platform::LocationDb>> db = platform::LocationDb::Open(place);
    if (db.ok()) return db;
    if (db.error().Is(platform::ErrLocationDbMissing())) continue;
    return platform::Errorf(messages::kLocationDbUnreadable, db.error());
  }
  return Error::New(std::string(messages::kNoLocationDb));
}

std::string placeText(const scanner::Location& at) {
  std::string text = "AS" + std::to_string(at.Asn);
  if (!at.AsName.empty()) text += " " + at.AsName;
  if (!at.Country.empty()) text += ", " + at.Country;
  return text;
}

platform::ErrorOr<Locating> prepareLocating(const Options& options, const std::vector<std::string>& targets,
                                            const std::vector<platform::InterfaceAddress>& interfaces) {
  Locating out;
  const std::string asTarget = firstAsTarget(targets);
  if (!options.locate && asTarget.empty()) return out;
  platform::ErrorOr<std::shared_ptr<const platform::LocationDb>> db =
      openLocationDb(options.locate ? "-locate" : asTarget, options.locationDb, platform::DefaultLocationDbPaths());
  if (!db.ok()) return db.error();
  out.db = std::move(db).value();
  if (!options.locate) return out;

  std::optional<platform::IPAddr> self =
      options.self.empty() ? netsafe::PublicAddress(interfaces) : platform::ParseIP(options.self);
  if (!self) {
    out.notices = std::string(messages::kSelfUnknown);
    return out;
  }
  const scanner::Location at = scanner::Place(*out.db, *self, 0);
  out.selfAsn = static_cast<uint32_t>(at.Asn);
  out.notices = at.Asn == 0 ? platform::Format(messages::kThisServerUnknownAs, at.Address)
                            : platform::Format(messages::kThisServer, at.Address, placeText(at));
  return out;
}

}  // namespace virelle::cli
