// Where an address sits on the Internet, from an offline location database
// (libloc's format, which the location package keeps current): the network
// that holds it, that network's autonomous system and country, and whether
// it is flagged anycast; and the networks of an autonomous system. The
// database is a file mapped into memory, opened once per run and read by
// every probe worker; nothing here touches the network.
//
// A build may leave libloc out (LocationAvailable() is then false and every
// open fails); nothing above this layer needs to know how it was built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/ip.h"

namespace virelle::platform {

// Where one address sits. A default Placement is an address the database
// holds no network for.
struct Placement {
  std::string Network;  // the database's network holding the address, CIDR text; "" when none
  uint32_t Asn = 0;     // its autonomous system, 0 when unknown
  std::string AsName;   // that system's name, "" when unknown
  std::string Country;  // ISO 3166 code, "" when unknown
  bool Anycast = false; // the network is flagged anycast
  bool operator==(const Placement&) const = default;
};

// True iff this build can read location databases at all.
bool LocationAvailable();

// The places a location database is looked for when none is named, in
// order: the one libloc's `location update` keeps current, then the one the
// distribution's database package installs.
std::vector<std::string> DefaultLocationDbPaths();

// The error an open wraps when no file exists at the path.
const Error& ErrLocationDbMissing();

// An open location database. Safe for concurrent use: lookups take a lock,
// since libloc's objects share one reference-counted context.
class LocationDb {
 public:
  // Opens and checks the database at `path`: the file must be one libloc
  // reads, and its networks must be readable (a file cut after its header
  // opens in libloc, so opening alone proves little). Fails with "PATH:
  // REASON" (the system's reason; wrapping ErrLocationDbMissing() when there
  // is no such file), "PATH: the file is empty", "PATH: not a location
  // database, or a damaged one", "PATH: damaged location database (its
  // networks cannot be read)", or "not available in this build". libloc
  // logs nothing.
  static ErrorOr<std::shared_ptr<const LocationDb>> Open(const std::string& path);

  ~LocationDb();
  LocationDb(const LocationDb&) = delete;
  LocationDb& operator=(const LocationDb&) = delete;

  // Returns where `addr` sits (an IPv4-mapped address counts as its IPv4
  // address); a default Placement when the database knows no network for it.
  Placement Lookup(const IPAddr& addr) const;

  // Returns the name of autonomous system `asn`, "" when the database has none.
  std::string AsName(uint32_t asn) const;

  // Returns the networks of autonomous system `asn`, both families, in the
  // database's order; empty when it has none.
  std::vector<IPPrefix> Networks(uint32_t asn) const;

 private:
  struct Impl;
  explicit LocationDb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace virelle::platform
