/*
 * Builds small libloc databases from plain tables of autonomous systems and networks. The writer
 * collects the systems, then the networks that refer to them by number, and is written to the file
 * in one go at the end. One success flag runs through all the steps: after a failure the later
 * ones are skipped, but cleanup still happens.
 */
#include "support/location_db.h"

#include <cstdio>

#include <gtest/gtest.h>

extern "C" {
#include <libloc/as.h>
#include <libloc/country.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
#include <libloc/writer.h>
}

namespace virelle::testing {

namespace {

// Discards libloc's log messages; WriteLocationDb reports failure through gtest instead.
void quiet(struct loc_ctx*, int, const char*, int, const char*, const char*, va_list) {}

}  // namespace

// Two /48 networks lie inside 2001:db8::/32 but belong to other systems, so the longest prefix
// decides: 2001:db8:1::1 is in AS64502, not AS64500.
TestLocations StandardTestLocations() {
  return TestLocations{
      .ases = {{64500, "Example Hosting"}, {64501, "Example CDN"}, {64502, "Example Transit"}, {64503, "Example Six"}},
      .networks = {
          {"198.18.0.0/25", 64500, "DE"},
          {"198.18.0.128/25", 64501, "US", true},
          {"127.0.0.0/16", 64500, "DE"},
          {"198.19.0.0/24", 64502, "NL"},
          {"198.19.1.0/30", 64502, "NL"},
          {"2001:db8::/32", 64500, "DE"},
          {"2001:db8:1::/48", 64502, ""},
          {"2001:db8:2::/48", 64503, ""},
      }};
}

bool WriteLocationDb(const std::string& path, const TestLocations& locations) {
  struct loc_ctx* ctx = nullptr;
  if (loc_new(&ctx) != 0) {
    ADD_FAILURE() << "loc_new failed";
    return false;
  }
  loc_set_log_fn(ctx, quiet);
  struct loc_writer* writer = nullptr;
  bool ok = loc_writer_new(ctx, &writer, nullptr, nullptr) == 0;
  if (ok) {
    loc_writer_set_vendor(writer, "virelle-scanner tests");
    loc_writer_set_license(writer, "test data");
  }
  for (const TestAs& as : locations.ases) {
    struct loc_as* added = nullptr;
    ok = ok && loc_writer_add_as(writer, &added, as.number) == 0 && loc_as_set_name(added, as.name.c_str()) == 0;
    // Releases this function's reference even when setting the name failed after the add
    // succeeded.
    if (added != nullptr) loc_as_unref(added);
  }
  for (const TestNetwork& n : locations.networks) {
    struct loc_network* added = nullptr;
    ok = ok && loc_writer_add_network(writer, &added, n.cidr.c_str()) == 0 && loc_network_set_asn(added, n.asn) == 0;
    if (ok && !n.country.empty()) ok = loc_network_set_country_code(added, n.country.c_str()) == 0;
    if (ok && n.anycast) ok = loc_network_set_flag(added, LOC_NETWORK_FLAG_ANYCAST) == 0;
    if (added != nullptr) loc_network_unref(added);
  }
  // Opened only once everything was added, so an earlier failure leaves an existing file at path
  // untouched.
  std::FILE* file = ok ? std::fopen(path.c_str(), "wb") : nullptr;
  ok = file != nullptr && loc_writer_write(writer, file, LOC_DATABASE_VERSION_UNSET) == 0;
  // fclose comes before ok in the condition so that it runs even after a failed write; its own
  // failure counts, since buffered data may be lost there.
  if (file != nullptr) ok = std::fclose(file) == 0 && ok;
  if (writer != nullptr) loc_writer_unref(writer);
  loc_unref(ctx);
  if (!ok) ADD_FAILURE() << "libloc could not write the test database " << path;
  return ok;
}

}  // namespace virelle::testing
