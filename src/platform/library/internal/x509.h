// X.509 through OpenSSL for the TLS layer and its tests: a certificate's
// fields as text, its value, and path verification against the trust store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/library/internal/openssl.h"
#include "platform/library/tls.h"

namespace virelle::platform {

// The library's decoded form of a certificate.
struct NativeCertificate {
  X509Ptr x509;
};

namespace internal {

// The value of `cert` (which stays owned by the caller); an empty value with
// no native form for null.
Certificate CertificateOf(X509* cert);

// The outcome of a path verification: ok, or the verifier's error text
// ("certificate has expired", "hostname mismatch").
struct VerifyOutcome {
  bool ok = false;
  std::string error;
};

// Verifies `leaf` against TrustStore() with `intermediates` as untrusted
// helpers, at the current time, for TLS server authentication. When `name` is
// not empty the leaf must also be valid for it: an IP address literal is
// matched against IP address names, anything else against DNS names
// (wildcards in the leftmost label only; the subject common name is never
// used as a host name). With `verified`, as VerifyChain describes.
VerifyOutcome VerifyLeaf(X509* leaf, const std::vector<X509*>& intermediates, std::string_view name,
                         VerifiedSignatures* verified = nullptr);

// The verifier's check of a chain's signatures and validity times, as
// OpenSSL's own does it, but with the CA signatures the context's app data
// (a VerifiedSignatures) holds taken as good and those it checks added
// there. For X509_STORE_CTX_set_verify.
int VerifySignaturesAndTimes(X509_STORE_CTX* ctx);

// The subject common name as UTF-8 text, untrimmed; the last one when there
// are several; empty when there is none. Bytes that are not valid UTF-8 in a
// string that claims to be become U+FFFD.
std::string SubjectCommonName(X509* cert);
// The issuer's first organisation name, as above; empty when none.
std::string IssuerOrganization(X509* cert);
// The issuer's common name, as above; empty when none.
std::string IssuerCommonName(X509* cert);
// The DNS names of the subject alternative name extension, in order,
// untrimmed, with invalid UTF-8 bytes replaced by U+FFFD.
std::vector<std::string> DNSNames(X509* cert);
// The expiry in seconds since 1970 (UTC); nullopt when it cannot be read.
std::optional<std::int64_t> NotAfterUnix(X509* cert);
// The start of validity, likewise.
std::optional<std::int64_t> NotBeforeUnix(X509* cert);
// True iff the authority information access extension names an OCSP
// responder.
bool NamesOcspResponder(X509* cert);

// The process-wide trust store, filled on first use from the places
// SystemTrustLocations() names (SSL_CERT_FILE and SSL_CERT_DIR as they are at
// that moment, else the system's well-known bundle files and directories).
// The caller does not own it and must not change it.
X509_STORE* TrustStore();

}  // namespace internal
}  // namespace virelle::platform
