// The chain check with a record of CA signatures already found good. OpenSSL
// lets a verifier replace the step that checks a built chain's signatures and
// validity times (X509_STORE_CTX_set_verify(3)); everything before it (the
// chain's building, purposes, trust) and after it (name constraints, the host
// name) stays OpenSSL's. The replacement below follows OpenSSL's own step
// (internal_verify in crypto/x509/x509_vfy.c, alike in 3.0 and 3.5) check for
// check and error for error, for the chains it is given here: no DANE and no
// raw public keys, which only TLS connections with those configured have. It
// leaves the context's current issuer unset, which only a verify callback
// would read, and VerifyLeaf installs none.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>

#include "platform/library/internal/openssl.h"
#include "platform/library/internal/x509.h"

namespace virelle::platform {

namespace {

// Both certificates' bytes, the first with its length in front, so no two
// pairs run together.
std::string pairKey(std::string_view subjectDer, std::string_view issuerDer) {
  std::string key = std::to_string(subjectDer.size());
  key += ':';
  key += subjectDer;
  key += issuerDer;
  return key;
}

// Reports `error` at `depth` about `cert` to the context's callback, as
// OpenSSL's verifier does; true when the callback lets verification go on.
bool reportFailure(X509_STORE_CTX* ctx, X509* cert, int depth, int error) {
  X509_STORE_CTX_set_error_depth(ctx, depth);
  X509_STORE_CTX_set_current_cert(ctx, cert);
  if (error != X509_V_OK) X509_STORE_CTX_set_error(ctx, error);
  return X509_STORE_CTX_get_verify_cb(ctx)(0, ctx) != 0;
}

// The key usage check for `issuer` signing `subject` (RFC 5280 6.1.4 (n)).
int signingAllowed(X509* issuer, X509* subject) {
  const uint32_t usage = X509_get_key_usage(issuer);  // all bits when the extension is absent
  if ((X509_get_extension_flags(subject) & EXFLAG_PROXY) != 0) {
    return (usage & KU_DIGITAL_SIGNATURE) != 0 ? X509_V_OK : X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE;
  }
  return (usage & KU_KEY_CERT_SIGN) != 0 ? X509_V_OK : X509_V_ERR_KEYUSAGE_NO_CERTSIGN;
}

// True iff `subject` carries a good signature by `key`, `issuer`'s key. A CA
// certificate's signature is looked up in `verified` first and added there
// once checked.
bool signatureGood(X509* subject, X509* issuer, EVP_PKEY* key, VerifiedSignatures* verified) {
  const bool kept = verified != nullptr && (X509_get_extension_flags(subject) & EXFLAG_CA) != 0;
  std::string subjectDer, issuerDer;
  if (kept) {
    subjectDer = EncodeDER(subject);
    issuerDer = EncodeDER(issuer);
    if (!subjectDer.empty() && !issuerDer.empty() && verified->Holds(subjectDer, issuerDer)) return true;
  }
  if (X509_verify(subject, key) <= 0) return false;
  if (kept && !subjectDer.empty() && !issuerDer.empty()) verified->Add(subjectDer, issuerDer);
  return true;
}

// `cert`'s validity period against the verification time, reported as
// OpenSSL reports it; false when verification stops.
bool timesGood(X509_STORE_CTX* ctx, X509* cert, int depth) {
  const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  const unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
  time_t checkTime = 0;
  time_t* at = nullptr;  // now
  if ((flags & X509_V_FLAG_USE_CHECK_TIME) != 0) {
    checkTime = X509_VERIFY_PARAM_get_time(param);
    at = &checkTime;
  } else if ((flags & X509_V_FLAG_NO_CHECK_TIME) != 0) {
    return true;
  }
  int cmp = X509_cmp_time(X509_get0_notBefore(cert), at);
  if (cmp == 0 && !reportFailure(ctx, cert, depth, X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD)) return false;
  if (cmp > 0 && !reportFailure(ctx, cert, depth, X509_V_ERR_CERT_NOT_YET_VALID)) return false;
  cmp = X509_cmp_time(X509_get0_notAfter(cert), at);
  if (cmp == 0 && !reportFailure(ctx, cert, depth, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD)) return false;
  if (cmp < 0 && !reportFailure(ctx, cert, depth, X509_V_ERR_CERT_HAS_EXPIRED)) return false;
  return true;
}

}  // namespace

bool VerifiedSignatures::Holds(std::string_view subjectDer, std::string_view issuerDer) const {
  const std::string key = pairKey(subjectDer, issuerDer);
  std::lock_guard<std::mutex> lock(mu_);
  return pairs_.contains(key);
}

void VerifiedSignatures::Add(std::string_view subjectDer, std::string_view issuerDer) {
  std::string key = pairKey(subjectDer, issuerDer);
  std::lock_guard<std::mutex> lock(mu_);
  pairs_.insert(std::move(key));
}

size_t VerifiedSignatures::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pairs_.size();
}

int internal::VerifySignaturesAndTimes(X509_STORE_CTX* ctx) {
  auto* verified = static_cast<VerifiedSignatures*>(X509_STORE_CTX_get_app_data(ctx));
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  const unsigned long flags = X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(ctx));
  int depth = sk_X509_num(chain) - 1;
  X509* issuer = sk_X509_value(chain, depth);
  X509* subject = issuer;
  X509_STORE_CTX_set_error_depth(ctx, depth);
  // The top of the chain is its trust anchor. One that is not self-signed
  // (a trusted intermediate) is only the issuer of the next, unless partial
  // chains are allowed: then its validity times are checked too.
  if ((X509_get_extension_flags(issuer) & EXFLAG_SS) == 0 && (flags & X509_V_FLAG_PARTIAL_CHAIN) == 0) {
    if (depth > 0) {
      X509_STORE_CTX_set_error_depth(ctx, --depth);
      subject = sk_X509_value(chain, depth);
    } else if (!reportFailure(ctx, issuer, 0, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE)) {
      return 0;
    }
  }
  // Errors stay set once reported: only a callback may clear them.
  while (depth >= 0) {
    const uint32_t issuerFlags = X509_get_extension_flags(issuer);
    // A self-signed certificate's own signature adds nothing and is checked
    // only when asked for.
    if (subject != issuer ||
        ((flags & X509_V_FLAG_CHECK_SS_SIGNATURE) != 0 && (issuerFlags & EXFLAG_SS) != 0)) {
      const int issuerDepth = depth + (subject == issuer ? 0 : 1);
      // A self-issued end-entity certificate at the top need not allow
      // certificate signing (RFC 6818 2).
      const int allowed = subject == issuer && (issuerFlags & EXFLAG_CA) == 0 ? X509_V_OK
                                                                               : signingAllowed(issuer, subject);
      if (allowed != X509_V_OK && !reportFailure(ctx, issuer, issuerDepth, allowed)) return 0;
      EVP_PKEY* key = X509_get0_pubkey(issuer);
      if (key == nullptr) {
        if (!reportFailure(ctx, issuer, issuerDepth, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY)) return 0;
      } else if (!signatureGood(subject, issuer, key, verified) &&
                 !reportFailure(ctx, subject, depth, X509_V_ERR_CERT_SIGNATURE_FAILURE)) {
        return 0;
      }
    }
    // The trust anchor's validity is checked too.
    if (!timesGood(ctx, subject, depth)) return 0;
    X509_STORE_CTX_set_current_cert(ctx, subject);
    X509_STORE_CTX_set_error_depth(ctx, depth);
    if (X509_STORE_CTX_get_verify_cb(ctx)(1, ctx) == 0) return 0;
    if (--depth >= 0) {
      issuer = subject;
      subject = sk_X509_value(chain, depth);
    }
  }
  return 1;
}

}  // namespace virelle::platform
