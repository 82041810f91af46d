// Location databases the tests write themselves with libloc's writer: a few
// autonomous systems over networks of the test namespace's ranges, so that
// placing a site, this server and AS targets is tested without the real data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace virelle::testing {

struct TestAs {
  uint32_t number = 0;
  std::string name;
};

struct TestNetwork {
  std::string cidr;     // "198.18.0.0/25"
  uint32_t asn = 0;
  std::string country;  // "" for none
  bool anycast = false;
};

struct TestLocations {
  std::vector<TestAs> ases;
  std::vector<TestNetwork> networks;
};

// The database most tests use:
//   AS64500 "Example Hosting"  198.18.0.0/25 DE, 127.0.0.0/16 DE, 2001:db8::/32 DE
//   AS64501 "Example CDN"      198.18.0.128/25 US anycast
//   AS64502 "Example Transit"  198.19.0.0/24 NL, 198.19.1.0/30 NL, 2001:db8:1::/48
//   AS64503 "Example Six"      2001:db8:2::/48 only (no IPv4 network)
TestLocations StandardTestLocations();

// Writes `locations` as a database at `path`; returns false (with the reason
// as a test failure) when libloc refuses.
bool WriteLocationDb(const std::string& path, const TestLocations& locations);

}  // namespace virelle::testing
