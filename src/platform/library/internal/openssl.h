// OpenSSL's objects as the TLS layer and its tests hold them: owning handles,
// the library's one-time start, its error queue as text, and the DER form of
// a certificate. Only the platform's library layer and the tests include this.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>

namespace virelle::platform {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};

// Owning handles: each frees its object (dropping one reference) when destroyed.
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Returns a new owning handle to `cert` (taking one more reference).
X509Ptr ShareX509(X509* cert);

// The DER encoding of `cert`, the bytes that identify it exactly; empty when
// it cannot be encoded.
std::string EncodeDER(X509* cert);

// The text of the most specific OpenSSL error on this thread's queue (the
// latest one that is not only a summary of another, such as "record layer
// failure": its reason, "wrong version number"), or `fallback` when the
// queue is empty. Clears the queue.
std::string TakeOpenSSLError(std::string_view fallback);

namespace internal {

// Starts OpenSSL without its configuration file, once per process; every
// process-wide OpenSSL object calls it before anything else.
void InitOpenSSL();

// Ends the process after a failure while building a process-wide constant,
// naming `what` and OpenSSL's reason.
[[noreturn]] void StartupFailure(const char* what);

// Takes the whole error queue and returns its most specific code (as
// TakeOpenSSLError chooses), 0 when it was empty.
unsigned long TakeMostSpecificError();

// The text of OpenSSL error `code`: its reason ("wrong version number").
std::string OpenSSLErrorText(unsigned long code);

}  // namespace internal
}  // namespace virelle::platform
