// LocationDb over damaged database files: a small valid database (written
// here with libloc's writer) cut to a length the input chooses and
// overwritten with the input's bytes at an offset it chooses, since a whole
// database is larger than the fuzzer's inputs. Opening must either fail
// with a reason or give a database whose lookups and AS listings return;
// a crash, a hang or a leak is the finding.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libloc/as.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
#include <libloc/writer.h>
}

#include "fuzz_check.h"
#include "memory_file.h"
#include "platform/base/ip.h"
#include "platform/library/location.h"

namespace {

void quiet(struct loc_ctx*, int, const char*, int, const char*, const char*, va_list) {}

// A database of two ASes over a few networks, both families, one anycast.
std::string baseDatabase() {
  struct loc_ctx* ctx = nullptr;
  loc_new(&ctx);
  loc_set_log_fn(ctx, quiet);
  struct loc_writer* writer = nullptr;
  loc_writer_new(ctx, &writer, nullptr, nullptr);
  struct loc_as* as = nullptr;
  loc_writer_add_as(writer, &as, 64500);
  loc_as_set_name(as, "Example Hosting");
  loc_as_unref(as);
  const struct {
    const char* cidr;
    uint32_t asn;
    bool anycast;
  } networks[] = {{"198.18.0.0/25", 64500, false}, {"198.18.0.128/25", 64501, true}, {"2001:db8::/32", 64500, false}};
  for (const auto& n : networks) {
    struct loc_network* network = nullptr;
    loc_writer_add_network(writer, &network, n.cidr);
    loc_network_set_asn(network, n.asn);
    loc_network_set_country_code(network, "DE");
    if (n.anycast) loc_network_set_flag(network, LOC_NETWORK_FLAG_ANYCAST);
    loc_network_unref(network);
  }
  char* bytes = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&bytes, &size);
  loc_writer_write(writer, file, LOC_DATABASE_VERSION_UNSET);
  std::fclose(file);
  std::string out(bytes, size);
  std::free(bytes);
  loc_writer_unref(writer);
  loc_unref(ctx);
  return out;
}

uint32_t word(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = baseDatabase();
  static virelle::fuzz::MemoryFile file("virelle-fuzz-location");
  if (size < 8) return 0;
  std::string image = base.substr(0, word(data) % (base.size() + 1));
  const size_t offset = image.empty() ? 0 : word(data + 4) % image.size();
  for (size_t i = 8; i < size && offset + i - 8 < image.size(); ++i) image[offset + i - 8] = static_cast<char>(data[i]);
  file.Fill(image);

  auto db = virelle::platform::LocationDb::Open(file.path());
  if (!db.ok()) {
    FUZZ_CHECK(!db.error().message().empty(), "an open failed without a reason");
    return 0;
  }
  for (const char* address : {"198.18.0.7", "198.18.0.200", "2001:db8::1", "203.0.113.1"}) {
    (void)(*db)->Lookup(virelle::platform::ParseIP(address).value());
  }
  for (uint32_t asn : {64500u, 64501u, 65000u}) {
    (void)(*db)->Networks(asn);
    (void)(*db)->AsName(asn);
  }
  return 0;
}
