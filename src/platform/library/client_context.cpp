#include "platform/library/internal/client_context.h"

#include <openssl/err.h>

#include <string>

namespace virelle::platform {

namespace {

// The hybrid post-quantum group is offered when this OpenSSL has it; which
// list took is recorded so callers (and tests) can tell. "*" asks for a key
// share (OpenSSL 3.5's syntax): servers that prefer the hybrid, as OpenSSL
// 3.5 does by default, would otherwise answer an X25519 share alone with a
// HelloRetryRequest and cost a round trip. The order stays X25519 first.
constexpr const char* kGroupsWithHybrid = "*X25519:*X25519MLKEM768";
constexpr const char* kGroupsClassic = "X25519";
// What current browsers offer, the hybrid first.
constexpr const char* kBrowserGroupsWithHybrid = "*X25519MLKEM768:*X25519:P-256:P-384";
constexpr const char* kBrowserGroupsClassic = "X25519:P-256:P-384";

struct ClientSetup {
  SslCtxPtr ctx;
  std::string groups;
};

ClientSetup makeClientSetup(const char* groupsWithHybrid, const char* groupsClassic, bool requestStatus) {
  internal::InitOpenSSL();
  ClientSetup setup;
  setup.ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = setup.ctx.get();
  if (ctx == nullptr) internal::StartupFailure("TLS client context");
  // ALPN wire format: each protocol prefixed by its length.
  static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) ||
      SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1) != 0) {
    internal::StartupFailure("TLS client settings");
  }
  // The probe verifies the chain itself after the handshake, so a server with
  // a bad certificate still reports what it negotiated.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Every probe is a first contact: no resumption from earlier connections.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // Thousands of probes can wait at once for slow servers; a connection
  // holds its record buffers only while it has data in them.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // A read returns after each record that carries no application data (a
  // session ticket), so the loop around it, which knows the deadline and
  // the context, decides whether to go on.
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  // Without a status callback, whatever the server staples is accepted and
  // kept for HandshakeFacts.
  if (requestStatus && SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp) != 1) {
    internal::StartupFailure("TLS status request");
  }
  if (SSL_CTX_set1_groups_list(ctx, groupsWithHybrid) == 1) {
    setup.groups = groupsWithHybrid;
  } else {
    ERR_clear_error();
    if (SSL_CTX_set1_groups_list(ctx, groupsClassic) != 1) internal::StartupFailure("TLS client groups");
    setup.groups = groupsClassic;
  }
  return setup;
}

const ClientSetup& clientSetup() {
  static const ClientSetup kSetup = makeClientSetup(kGroupsWithHybrid, kGroupsClassic, false);
  return kSetup;
}

const ClientSetup& browserSetup() {
  static const ClientSetup kSetup = makeClientSetup(kBrowserGroupsWithHybrid, kBrowserGroupsClassic, true);
  return kSetup;
}

}  // namespace

const std::string& ClientGroupsList() { return clientSetup().groups; }

void PrepareOffer(TlsOffer offer) { (void)(offer == TlsOffer::kBrowser ? browserSetup() : clientSetup()); }

bool HybridGroupAvailable() { return ClientGroupsList() == kGroupsWithHybrid; }

SSL_CTX* internal::ClientContext() { return clientSetup().ctx.get(); }

SSL_CTX* internal::OfferContext(TlsOffer offer) {
  return offer == TlsOffer::kBrowser ? browserSetup().ctx.get() : clientSetup().ctx.get();
}

uint16_t internal::GroupIdFromNid(int nid) {
  if (nid == NID_undef) return 0;
  // Groups without a NID of their own come back as their IANA id.
  if (nid & TLSEXT_nid_unknown) return static_cast<uint16_t>(nid & 0xFFFF);
  struct Entry {
    int nid;
    uint16_t id;
  };
  // RFC 8422, RFC 7919, RFC 8446 and RFC 7027 identifiers.
  static const Entry kGroups[] = {
      {NID_sect163k1, 1},          {NID_sect163r1, 2},          {NID_sect163r2, 3},
      {NID_sect193r1, 4},          {NID_sect193r2, 5},          {NID_sect233k1, 6},
      {NID_sect233r1, 7},          {NID_sect239k1, 8},          {NID_sect283k1, 9},
      {NID_sect283r1, 10},         {NID_sect409k1, 11},         {NID_sect409r1, 12},
      {NID_sect571k1, 13},         {NID_sect571r1, 14},         {NID_secp160k1, 15},
      {NID_secp160r1, 16},         {NID_secp160r2, 17},         {NID_secp192k1, 18},
      {NID_X9_62_prime192v1, 19},  {NID_secp224k1, 20},         {NID_secp224r1, 21},
      {NID_secp256k1, 22},         {NID_X9_62_prime256v1, 23},  {NID_secp384r1, 24},
      {NID_secp521r1, 25},         {NID_brainpoolP256r1, 26},   {NID_brainpoolP384r1, 27},
      {NID_brainpoolP512r1, 28},   {NID_X25519, 29},            {NID_X448, 30},
#ifdef NID_brainpoolP256r1tls13
      {NID_brainpoolP256r1tls13, 31}, {NID_brainpoolP384r1tls13, 32}, {NID_brainpoolP512r1tls13, 33},
#endif
      {NID_ffdhe2048, 256},        {NID_ffdhe3072, 257},        {NID_ffdhe4096, 258},
      {NID_ffdhe6144, 259},        {NID_ffdhe8192, 260},
  };
  for (const Entry& e : kGroups) {
    if (e.nid == nid) return e.id;
  }
  return 0;
}

std::string GroupName(uint16_t group) {
  switch (group) {
    case kGroupX25519:
      return "X25519";
    case kGroupX25519MLKEM768:
      return "X25519MLKEM768";
    case 23:
      return "P-256";
    case 24:
      return "P-384";
    case 25:
      return "P-521";
    case 30:
      return "X448";
    case 256:
      return "ffdhe2048";
    case 257:
      return "ffdhe3072";
    case 258:
      return "ffdhe4096";
    case 259:
      return "ffdhe6144";
    case 260:
      return "ffdhe8192";
    default:
      return "";
  }
}

}  // namespace virelle::platform
