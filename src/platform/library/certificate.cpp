/*
 * Reads X.509 certificates with OpenSSL and verifies chains of them for a TLS server's name.
 * Decoding turns DER into an X509 object, and the small readers here copy its names, times and
 * OCSP entry into a plain Certificate that also keeps the decoded object. Verification takes that
 * object when present, decodes the DER otherwise, and hands the first certificate as leaf and the
 * rest as helpers to one OpenSSL verification. OpenSSL's error queue belongs to the thread and
 * outlives a call, so failures that are handled here are cleared from it.
 */
#include "platform/library/internal/x509.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <span>

#include "platform/base/ip.h"
#include "platform/base/text.h"

namespace virelle::platform {

namespace {

// OpenSSL allocates the converted text, so it is copied and then freed here. Both paths end in
// ToValidUTF8, so callers get valid UTF-8 whatever the certificate holds.
std::string asn1Text(const ASN1_STRING* s) {
  if (s == nullptr) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n >= 0) {
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return ToValidUTF8(text);
  }
  // A string whose bytes do not fit its declared type (a UTF8String that is
  // not UTF-8): keep what can be kept rather than losing the whole name.
  ERR_clear_error();
  return ToValidUTF8(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                      static_cast<size_t>(ASN1_STRING_length(s))));
}

// A name may hold several entries of one kind. The search starts before the first entry (-1) and
// resumes after each hit, so for common names "a" then "b", `last` gives "b" and otherwise "a". No
// entry gives an empty text.
std::string nameEntry(const X509_NAME* name, int nid, bool last) {
  if (name == nullptr) return "";
  int found = -1;
  for (int idx = -1; (idx = X509_NAME_get_index_by_NID(name, nid, idx)) >= 0;) {
    found = idx;
    if (!last) break;
  }
  if (found < 0) return "";
  return asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, found)));
}

// `time` in seconds since 1970 (UTC); nullopt when it cannot be read.
std::optional<std::int64_t> unixTime(const ASN1_TIME* time) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(time, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Calendar arithmetic of our own rather than timegm, which not every
  // system has; ASN1_TIME_to_tm has checked the fields' ranges.
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0: tm_year 131, tm_mon 4 and tm_mday 6 make 6 May
  // 2031.
  const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  const sys_seconds at = day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  return at.time_since_epoch().count();
}

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

}  // namespace

// Sets up one verification, runs it and turns the result into `ok` or an error text. The
// intermediates only help to build a path: they are passed as untrusted, and trust comes from
// TrustStore() alone.
internal::VerifyOutcome internal::VerifyLeaf(X509* leaf, const std::vector<X509*>& intermediates, std::string_view name,
                                             VerifiedSignatures* verified) {
  VerifyOutcome out;
  if (leaf == nullptr) {
    out.error = "no certificate";
    return out;
  }
  // The stack only borrows the certificates.
  std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * s) { sk_X509_free(s); })> untrusted(
      sk_X509_new_null());
  // Declared after the stack, so it is destroyed first; the context points into the stack and must
  // not outlive it.
  X509StoreCtxPtr sctx(X509_STORE_CTX_new());
  if (!untrusted || !sctx) {
    out.error = TakeOpenSSLError("out of memory");
    return out;
  }
  for (X509* cert : intermediates) {
    if (!sk_X509_push(untrusted.get(), cert)) {
      out.error = TakeOpenSSLError("out of memory");
      return out;
    }
  }
  // The initialisation has to come before the other settings, which change the initialised
  // context. "ssl_server" makes the verification demand a certificate fit for a TLS server.
  if (X509_STORE_CTX_init(sctx.get(), internal::TrustStore(), leaf, untrusted.get()) != 1 ||
      X509_STORE_CTX_set_default(sctx.get(), "ssl_server") != 1) {
    out.error = TakeOpenSSLError("verifier set-up failed");
    return out;
  }
  if (verified != nullptr) {
    // The replacement for OpenSSL's signature and time step receives only the context, so
    // `verified` travels as its app data. With null, the step already in the context stays.
    X509_STORE_CTX_set_app_data(sctx.get(), verified);
    X509_STORE_CTX_set_verify(sctx.get(), internal::VerifySignaturesAndTimes);
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx.get());
  // An empty name skips the name check, and the chain alone decides.
  if (!name.empty()) {
    bool set = false;
    if (std::optional<IPAddr> ip = ParseIP(name)) {
      // Certificates carry IPv4 addresses in 4 bytes.
      std::span<const uint8_t> bytes = ip->data();
      // A mapped address has 16 bytes with the IPv4 part at the end, so dropping 12 leaves the 4
      // to compare.
      if (IsIPv4Mapped(*ip)) bytes = bytes.subspan(12);
      set = X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size()) == 1;
    } else {
      // A wildcard must be a whole label: "*.example.com" can match, "w*.example.com" cannot. The
      // subject's common name is not consulted, even when the certificate lists no DNS names.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                                 X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      set = X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1;
    }
    if (!set) {
      ERR_clear_error();
      out.error = "invalid name to verify";
      return out;
    }
  }
  int rc = X509_verify_cert(sctx.get());
  ERR_clear_error();
  if (rc == 1) {
    out.ok = true;
    return out;
  }
  int code = X509_STORE_CTX_get_error(sctx.get());
  // Verification can fail without setting a code, and the text for X509_V_OK is "ok", which would
  // make a misleading error.
  out.error = code == X509_V_OK ? "certificate verification failed" : X509_verify_cert_error_string(code);
  return out;
}

std::string internal::SubjectCommonName(X509* cert) {
  return cert ? nameEntry(X509_get_subject_name(cert), NID_commonName, true) : "";
}

std::string internal::IssuerOrganization(X509* cert) {
  return cert ? nameEntry(X509_get_issuer_name(cert), NID_organizationName, false) : "";
}

std::string internal::IssuerCommonName(X509* cert) {
  return cert ? nameEntry(X509_get_issuer_name(cert), NID_commonName, true) : "";
}

std::vector<std::string> internal::DNSNames(X509* cert) {
  std::vector<std::string> names;
  if (cert == nullptr) return names;
  // The result is null both when the extension is absent and when it cannot be decoded; either way
  // the list comes back empty.
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> gens(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!gens) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens.get()); ++i) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(gens.get(), i);
    // Other kinds of name, such as IP addresses, are left out; DNS names keep the certificate's
    // order and any duplicates.
    if (gen->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = gen->d.dNSName;
    names.push_back(ToValidUTF8(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                                 static_cast<size_t>(ASN1_STRING_length(dns)))));
  }
  return names;
}

std::optional<std::int64_t> internal::NotAfterUnix(X509* cert) {
  return cert ? unixTime(X509_get0_notAfter(cert)) : std::nullopt;
}

std::optional<std::int64_t> internal::NotBeforeUnix(X509* cert) {
  return cert ? unixTime(X509_get0_notBefore(cert)) : std::nullopt;
}

bool internal::NamesOcspResponder(X509* cert) {
  if (cert == nullptr) return false;
  STACK_OF(OPENSSL_STRING)* responders = X509_get1_ocsp(cert);
  // With no OCSP entry the list is null, whose count is -1, so the answer is false.
  const bool named = sk_OPENSSL_STRING_num(responders) > 0;
  X509_email_free(responders);
  ERR_clear_error();
  return named;
}

Certificate internal::CertificateOf(X509* cert) {
  Certificate value;
  if (cert == nullptr) return value;
  value.dnsNames = DNSNames(cert);
  value.subject = SubjectCommonName(cert);
  value.issuer = IssuerOrganization(cert);
  // An issuer without an organization is shown by its common name instead, so `issuer` is empty
  // only when both are.
  if (value.issuer.empty()) value.issuer = IssuerCommonName(cert);
  value.notAfterUnix = NotAfterUnix(cert);
  value.notBeforeUnix = NotBeforeUnix(cert);
  value.ocspResponder = NamesOcspResponder(cert);
  value.der = EncodeDER(cert);
  value.native = std::make_shared<const NativeCertificate>(NativeCertificate{ShareX509(cert)});
  return value;
}

ErrorOr<Certificate> DecodeCertificate(std::string_view der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  ERR_clear_error();
  // d2i_X509 moves `in` past what it read. Requiring it to stop exactly at the end rejects a
  // certificate followed by extra bytes.
  if (!cert || in != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("certificate does not parse");
  }
  return internal::CertificateOf(cert.get());
}

// The chain must start with the leaf; later certificates are candidates for the path. An empty
// chain and a certificate that does not parse are errors before any verification starts.
Error VerifyChain(const std::vector<Certificate>& chain, std::string_view name, VerifiedSignatures* verified) {
  // Certificates without their decoded form are decoded for this call only.
  std::vector<X509Ptr> decoded;
  std::vector<X509*> certs;
  for (const Certificate& cert : chain) {
    if (cert.native) {
      certs.push_back(cert.native->x509.get());
      continue;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(cert.der.data());
    // `decoded` owns the object while `certs` holds a bare pointer. Growth of the vector moves the
    // owners, not the objects, so earlier pointers stay valid until the call returns.
    decoded.emplace_back(d2i_X509(nullptr, &in, static_cast<long>(cert.der.size())));
    ERR_clear_error();
    if (!decoded.back()) return Error::New("certificate does not parse");
    certs.push_back(decoded.back().get());
  }
  if (certs.empty()) return Error::New("no certificate");
  // The check above guarantees a first element, so begin() + 1 is valid; a lone leaf gives an
  // empty list.
  const std::vector<X509*> intermediates(certs.begin() + 1, certs.end());
  internal::VerifyOutcome outcome = internal::VerifyLeaf(certs.front(), intermediates, name, verified);
  if (outcome.ok) return Error();
  return Error::New(std::move(outcome.error));
}

}  // namespace virelle::platform
