#include "platform/library/internal/client_context.h"

#include <openssl/comp.h>
#include <openssl/ct.h>
#include <openssl/err.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virelle::platform {

namespace {

// The hybrid post-quantum group is offered when this OpenSSL has it; which
// list took is recorded so callers (and tests) can tell. "*" asks for a key
// share (OpenSSL 3.5's syntax): servers that prefer the hybrid, as OpenSSL
// 3.5 does by default, would otherwise answer an X25519 share alone with a
// HelloRetryRequest and cost a round trip. The probe's order stays X25519
// first.
constexpr const char* kProbeGroupsWithHybrid = "*X25519:*X25519MLKEM768";

// Certificate compression algorithms (RFC 8879), by their IANA numbers.
constexpr int kCompressZlib = 1;
constexpr int kCompressBrotli = 2;
constexpr int kCompressZstd = 3;

// What an offer sends, in what changes the server's answer. A
// browser's lists are those of its current release (their published
// ClientHellos of 2025 and 2026). Without the hybrid in the library the
// classic list is the same offer without it, a key share for X25519 (and
// P-256 where the browser sends one too, which OpenSSL before 3.5 cannot).
struct OfferSettings {
  TlsOffer offer;
  const char* groupsWithHybrid;
  const char* groupsClassic;
  // Signature algorithms in the browser's order; null for OpenSSL's own.
  // SHA-1 with ECDSA is named "ECDSA+SHA1": OpenSSL 3.0 knows no name
  // "ecdsa_sha1" and refuses the whole list.
  const char* signatureAlgorithms;
  bool browserExtensions;  // status_request and signed_certificate_timestamp
  // Certificate compression to offer, of those the library has; empty for
  // the library's own choice (the probe's offer stays as it always was).
  std::array<int, 3> compression;
  bool ownCompression;
};

constexpr std::array<OfferSettings, 4> kOffers{{
    {TlsOffer::kProbe, kProbeGroupsWithHybrid, "X25519", nullptr, false, {}, true},
    {TlsOffer::kChrome, "*X25519MLKEM768:*X25519:P-256:P-384", "X25519:P-256:P-384",
     "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:rsa_pss_rsae_sha384:"
     "rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512",
     true, {kCompressBrotli}, false},
    {TlsOffer::kFirefox, "*X25519MLKEM768:*X25519:*P-256:P-384:P-521:ffdhe2048:ffdhe3072",
     "X25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072",
     "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
     "rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ECDSA+SHA1:rsa_pkcs1_sha1",
     true, {kCompressZlib, kCompressBrotli, kCompressZstd}, false},
    {TlsOffer::kSafari, "*X25519MLKEM768:*X25519:P-256:P-384:P-521", "X25519:P-256:P-384:P-521",
     "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:ECDSA+SHA1:"
     "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512:rsa_pkcs1_sha1",
     true, {kCompressZlib}, false},
}};

const OfferSettings& settingsOf(TlsOffer offer) {
  for (const OfferSettings& settings : kOffers) {
    if (settings.offer == offer) return settings;
  }
  return kOffers.front();
}

// True iff this OpenSSL can decompress certificates with `algorithm`.
[[maybe_unused]] bool compressionAvailable(int algorithm) {
#ifdef TLSEXT_comp_cert_brotli
  switch (algorithm) {
    case kCompressZlib:
      return COMP_zlib() != nullptr;
    case kCompressBrotli:
      return COMP_brotli() != nullptr;
    case kCompressZstd:
      return COMP_zstd() != nullptr;
    default:
      return false;
  }
#else
  (void)algorithm;
  return false;
#endif
}

// Offers of `settings`'s compression algorithms only those the library has;
// where it has none of them, none: the server then sends its certificate
// uncompressed, the largest it can be. A library without certificate
// compression offers none anyway.
void setCompression(SSL_CTX* ctx, const OfferSettings& settings) {
  if (settings.ownCompression) return;
#ifdef TLSEXT_comp_cert_brotli
  std::vector<int> algorithms;
  for (int algorithm : settings.compression) {
    if (algorithm != 0 && compressionAvailable(algorithm)) algorithms.push_back(algorithm);
  }
  if (algorithms.empty() || SSL_CTX_set1_cert_comp_preference(ctx, algorithms.data(), algorithms.size()) != 1) {
    ERR_clear_error();
    SSL_CTX_set_options(ctx, SSL_OP_NO_RX_CERTIFICATE_COMPRESSION);
  }
#else
  (void)ctx;
#endif
}

struct ClientSetup {
  SslCtxPtr ctx;
  std::string groups;
  bool hybrid = false;
};

ClientSetup makeClientSetup(const OfferSettings& settings) {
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
  if (settings.browserExtensions) {
    // Without a status callback, whatever the server staples is accepted and
    // kept for HandshakeFacts. The timestamps are asked for only: with
    // verification off during the handshake, OpenSSL checks none.
    if (SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp) != 1 ||
        SSL_CTX_enable_ct(ctx, SSL_CT_VALIDATION_PERMISSIVE) != 1) {
      internal::StartupFailure("TLS status request");
    }
  }
  if (settings.signatureAlgorithms != nullptr && SSL_CTX_set1_sigalgs_list(ctx, settings.signatureAlgorithms) != 1) {
    internal::StartupFailure("TLS signature algorithms");
  }
  setCompression(ctx, settings);
  if (SSL_CTX_set1_groups_list(ctx, settings.groupsWithHybrid) == 1) {
    setup.groups = settings.groupsWithHybrid;
    setup.hybrid = true;
  } else {
    ERR_clear_error();
    if (SSL_CTX_set1_groups_list(ctx, settings.groupsClassic) != 1) internal::StartupFailure("TLS client groups");
    setup.groups = settings.groupsClassic;
  }
  return setup;
}

// Each offer's context, built on its first use.
const ClientSetup& setupOf(TlsOffer offer) {
  static const ClientSetup kProbe = makeClientSetup(settingsOf(TlsOffer::kProbe));
  if (offer == TlsOffer::kProbe) return kProbe;
  if (offer == TlsOffer::kChrome) {
    static const ClientSetup kChrome = makeClientSetup(settingsOf(TlsOffer::kChrome));
    return kChrome;
  }
  if (offer == TlsOffer::kFirefox) {
    static const ClientSetup kFirefox = makeClientSetup(settingsOf(TlsOffer::kFirefox));
    return kFirefox;
  }
  static const ClientSetup kSafari = makeClientSetup(settingsOf(TlsOffer::kSafari));
  return kSafari;
}

}  // namespace

const std::string& ClientGroupsList() { return setupOf(TlsOffer::kProbe).groups; }

void PrepareOffer(TlsOffer offer) { (void)setupOf(offer); }

bool HybridGroupAvailable() { return setupOf(TlsOffer::kProbe).hybrid; }

std::string OfferedGroupsText(TlsOffer offer) {
  std::vector<std::string> names;
  std::string_view list = setupOf(offer).groups;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    std::string_view name = list.substr(0, colon);
    if (name.starts_with('*')) name.remove_prefix(1);
    names.emplace_back(name);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

std::string_view OfferName(TlsOffer offer) {
  switch (offer) {
    case TlsOffer::kProbe:
      return "probe";
    case TlsOffer::kChrome:
      return "chrome";
    case TlsOffer::kFirefox:
      return "firefox";
    case TlsOffer::kSafari:
      return "safari";
  }
  return "";
}

std::optional<TlsOffer> BrowserOfferNamed(std::string_view name) {
  for (TlsOffer offer : kBrowserOffers) {
    if (OfferName(offer) == name) return offer;
  }
  return std::nullopt;
}

SSL_CTX* internal::ClientContext() { return setupOf(TlsOffer::kProbe).ctx.get(); }

SSL_CTX* internal::OfferContext(TlsOffer offer) { return setupOf(offer).ctx.get(); }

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
