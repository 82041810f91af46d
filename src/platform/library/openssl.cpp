#include "platform/library/internal/openssl.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace virelle::platform {

namespace {

// True iff `code` only says that some other error of the queue happened:
// OpenSSL 3.2 and later queue "record layer failure" after the record
// layer's own reason ("wrong version number", "packet length too long").
bool isGenericError(unsigned long code) {
#ifdef SSL_R_RECORD_LAYER_FAILURE
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_RECORD_LAYER_FAILURE;
#else
  (void)code;
  return false;
#endif
}

}  // namespace

// A failure while building a process-wide constant leaves nothing sensible to
// run with, so it ends the process like any other start-up failure.
[[noreturn]] void internal::StartupFailure(const char* what) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, TakeOpenSSLError("out of memory").c_str());
  std::abort();
}

// Everything OpenSSL does here is set up in code. Its configuration file
// could load providers or engines from disk (dlopen, which a static build
// cannot do safely) and change what the probe offers, so it is never read.
// This runs before any other OpenSSL call of the process-wide objects, and
// OpenSSL then keeps its configuration step done for good.
void internal::InitOpenSSL() {
  static const bool kDone = [] {
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) StartupFailure("OpenSSL initialisation");
    return true;
  }();
  (void)kDone;
}

// The most specific error of the queue: the latest one that is not a
// generic summary of another, else the latest one; 0 when it is empty.
unsigned long internal::TakeMostSpecificError() {
  unsigned long chosen = 0;
  unsigned long last = 0;
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    last = code;
    if (!isGenericError(code)) chosen = code;
  }
  return chosen != 0 ? chosen : last;
}

// The text of OpenSSL error `code`: its reason ("wrong version number").
std::string internal::OpenSSLErrorText(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

X509Ptr ShareX509(X509* cert) {
  if (cert != nullptr) X509_up_ref(cert);
  return X509Ptr(cert);
}

std::string EncodeDER(X509* cert) {
  const int size = cert != nullptr ? i2d_X509(cert, nullptr) : 0;
  if (size <= 0) return {};
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &out) != size) return {};
  return der;
}

std::string TakeOpenSSLError(std::string_view fallback) {
  const unsigned long code = internal::TakeMostSpecificError();
  return code != 0 ? internal::OpenSSLErrorText(code) : std::string(fallback);
}

}  // namespace virelle::platform
