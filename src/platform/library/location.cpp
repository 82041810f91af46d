// The location database through libloc. libloc maps the file and hands out
// reference-counted objects that all hold its one context; those counts are
// plain integers, so every call into it is made under one lock.
#include "platform/library/location.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

// Only libloc.h declares its functions with C linkage.
extern "C" {
#include <libloc/as-list.h>
#include <libloc/as.h>
#include <libloc/database.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
}

#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/os/errno_text.h"

namespace virelle::platform {

namespace {

// libloc writes its log to standard error unless told otherwise; the
// program's streams carry only its own lines.
void discardLog(struct loc_ctx*, int, const char*, int, const char*, const char*, va_list) {}

// The address as libloc takes it: IPv6, with IPv4 in the mapped form.
in6_addr toIn6(const IPAddr& addr) {
  in6_addr out{};
  if (addr.len == 4) {
    out.s6_addr[10] = 0xFF;
    out.s6_addr[11] = 0xFF;
    std::memcpy(out.s6_addr + 12, addr.bytes.data(), 4);
  } else {
    std::memcpy(out.s6_addr, addr.bytes.data(), 16);
  }
  return out;
}

// The network's range as this program writes ranges, read back from
// libloc's own text of it.
std::optional<IPPrefix> prefixOf(struct loc_network* network) {
  const char* text = loc_network_str(network);
  if (text == nullptr) return std::nullopt;
  ErrorOr<IPPrefix> prefix = ParseCIDR(text);
  if (!prefix.ok()) return std::nullopt;
  return *prefix;
}

}  // namespace

struct LocationDb::Impl {
  struct loc_ctx* ctx = nullptr;
  struct loc_database* db = nullptr;
  mutable std::mutex mu;

  ~Impl() {
    if (db != nullptr) loc_database_unref(db);
    if (ctx != nullptr) loc_unref(ctx);
  }

  std::string asName(uint32_t asn) const {
    struct loc_as* as = nullptr;
    if (asn == 0 || loc_database_get_as(db, &as, asn) != 0 || as == nullptr) return "";
    const char* name = loc_as_get_name(as);
    std::string out = name != nullptr ? name : "";
    loc_as_unref(as);
    return out;
  }

  // True iff the database's first network can be read: its tree and
  // network records are where the header says.
  bool networksReadable() const {
    struct loc_database_enumerator* e = nullptr;
    if (loc_database_enumerator_new(&e, db, LOC_DB_ENUMERATE_NETWORKS, 0) != 0 || e == nullptr) return false;
    struct loc_network* first = nullptr;
    const bool read = loc_database_enumerator_next_network(e, &first) == 0 && first != nullptr;
    if (first != nullptr) loc_network_unref(first);
    loc_database_enumerator_unref(e);
    return read;
  }
};

bool LocationAvailable() { return true; }

const Error& ErrLocationDbMissing() {
  static const Error kMissing = Error::New("no such file");
  return kMissing;
}

std::vector<std::string> DefaultLocationDbPaths() {
  return {"/var/lib/location/database.db", "/usr/share/libloc-location/location.db"};
}

LocationDb::LocationDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocationDb::~LocationDb() = default;

ErrorOr<std::shared_ptr<const LocationDb>> LocationDb::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  if (loc_new(&impl->ctx) != 0) return Error::New("libloc: " + ErrnoText(errno));
  loc_set_log_fn(impl->ctx, discardLog);
  loc_set_log_priority(impl->ctx, 0);

  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    const int why = errno;
    std::string message = Format("%s: %s", path, ErrnoText(why));
    if (why == ENOENT) return Error::Wrapping(std::move(message), {ErrLocationDbMissing()});
    return Error::New(std::move(message));
  }
  // libloc reads past the end of an empty file as a short magic; say what
  // it is instead.
  const bool empty = std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) == 0;
  std::rewind(file);
  // libloc keeps its own copy of the descriptor, so the file closes here.
  const int opened = empty ? -1 : loc_database_new(impl->ctx, &impl->db, file);
  std::fclose(file);
  if (empty) return Error::New(Format("%s: the file is empty", path));
  if (opened != 0 || impl->db == nullptr) {
    impl->db = nullptr;
    return Error::New(Format("%s: not a location database, or a damaged one", path));
  }
  if (!impl->networksReadable()) {
    return Error::New(Format("%s: damaged location database (its networks cannot be read)", path));
  }
  return std::shared_ptr<const LocationDb>(new LocationDb(std::move(impl)));
}

Placement LocationDb::Lookup(const IPAddr& addr) const {
  Placement out;
  if (addr.len != 4 && addr.len != 16) return out;
  const in6_addr address = toIn6(addr);
  std::lock_guard<std::mutex> lock(impl_->mu);
  struct loc_network* network = nullptr;
  if (loc_database_lookup(impl_->db, &address, &network) != 0 || network == nullptr) return out;
  if (std::optional<IPPrefix> prefix = prefixOf(network)) {
    out.Network = FormatIP(prefix->network) + "/" + std::to_string(prefix->bits);
  }
  out.Asn = loc_network_get_asn(network);
  const char* country = loc_network_get_country_code(network);
  if (country != nullptr) out.Country = country;
  out.Anycast = loc_network_has_flag(network, LOC_NETWORK_FLAG_ANYCAST) != 0;
  loc_network_unref(network);
  out.AsName = impl_->asName(out.Asn);
  return out;
}

std::string LocationDb::AsName(uint32_t asn) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->asName(asn);
}

std::vector<IPPrefix> LocationDb::Networks(uint32_t asn) const {
  std::vector<IPPrefix> out;
  if (asn == 0) return out;
  std::lock_guard<std::mutex> lock(impl_->mu);
  struct loc_as_list* wanted = nullptr;
  struct loc_as* as = nullptr;
  struct loc_database_enumerator* e = nullptr;
  if (loc_as_list_new(impl_->ctx, &wanted) == 0 && loc_as_new(impl_->ctx, &as, asn) == 0 &&
      loc_as_list_append(wanted, as) == 0 &&
      loc_database_enumerator_new(&e, impl_->db, LOC_DB_ENUMERATE_NETWORKS, 0) == 0 &&
      loc_database_enumerator_set_asns(e, wanted) == 0) {
    for (;;) {
      struct loc_network* network = nullptr;
      if (loc_database_enumerator_next_network(e, &network) != 0 || network == nullptr) break;
      if (std::optional<IPPrefix> prefix = prefixOf(network)) out.push_back(*prefix);
      loc_network_unref(network);
    }
  }
  if (e != nullptr) loc_database_enumerator_unref(e);
  if (as != nullptr) loc_as_unref(as);
  if (wanted != nullptr) loc_as_list_unref(wanted);
  return out;
}

}  // namespace virelle::platform
