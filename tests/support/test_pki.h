// A test certificate authority made at test time with OpenSSL: a trusted root
// and intermediate, an untrusted root, and leaves with whatever names a test
// needs (arbitrary bytes included), expired ones too. Its root is written to
// a trust file that becomes the process's only trust anchor through
// UseTestTrust().
//
// Typical use:
//   virelle::testing::UseTestTrust();   // before anything touches TLS
//   auto cred = virelle::testing::TestPKI::Get().Issue({.commonName = "a.test",
//                                                        .dnsNames = {"a.test"}});
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/library/internal/openssl.h"
#include "platform/library/tls.h"

#include <gtest/gtest.h>

namespace virelle::testing {

// Who signs a leaf.
enum class Issuer {
  kIntermediate,   // the trusted intermediate (chain: leaf, intermediate)
  kUntrustedRoot,  // a root that is in no trust file (chain: leaf alone)
};

// What a leaf certificate says. Names are copied unchecked, so a test can put
// control characters, NUL and non-ASCII text in them. The common name must
// be valid UTF-8 (OpenSSL cannot encode a subject otherwise); DNS names may
// hold any bytes at all.
struct LeafSpec {
  std::string commonName;                // empty: no common name at all
  std::vector<std::string> dnsNames;     // subjectAltName DNS entries, in order
  std::vector<std::string> ipAddresses;  // subjectAltName IP entries (literals)
  std::optional<time_t> notAfter;        // default: 30 days from now
  std::optional<time_t> notBefore;       // default: a day ago
  std::string ocspUrl;                   // an OCSP responder in authority information access; empty: none
  bool expired = false;                  // valid only from 30 to 1 days ago
  Issuer issuer = Issuer::kIntermediate;
  // An RSA-2048 key instead of P-256. A TLS 1.2 server can present an ECDSA
  // certificate only on a curve the client lists among its groups, and a
  // client that offers X25519 alone lists none, so TLS 1.2 servers need RSA.
  bool rsaKey = false;
};

// A private key and the chain a server presents with it, leaf first.
struct Credential {
  platform::EvpPkeyPtr key;
  std::vector<platform::X509Ptr> chain;

  X509* leaf() const { return chain.empty() ? nullptr : chain.front().get(); }
  // The certificates after the leaf, borrowed.
  std::vector<X509*> intermediates() const;
};

// The process's test PKI. Made on first use in a fresh temporary directory,
// which is removed at exit.
class TestPKI {
 public:
  static const TestPKI& Get();

  // Issues a new leaf (with a new key) as `leafSpec` describes. Aborts the test
  // process on an OpenSSL failure, which only a broken build can cause.
  Credential Issue(const LeafSpec& leafSpec) const;

  // The PEM file holding the trusted root alone.
  const std::string& trustFile() const { return trustFile_; }
  // A directory for files a test wants to write (server configs, PEMs).
  const std::string& dir() const { return dir_; }
  X509* root() const { return root_.get(); }
  X509* intermediate() const { return intermediate_.get(); }
  X509* untrustedRoot() const { return untrustedRoot_.get(); }

  // Writes the chain (leaf first) and the key as PEM files named
  // `<stem>.chain.pem` and `<stem>.key.pem` in dir(); returns their paths.
  std::pair<std::string, std::string> WritePEM(const Credential& cred, const std::string& stem) const;

  ~TestPKI();

 private:
  TestPKI();

  std::string dir_;
  std::string trustFile_;
  platform::EvpPkeyPtr rootKey_, intermediateKey_, untrustedKey_;
  platform::X509Ptr root_, intermediate_, untrustedRoot_;
};

// Makes the test root the process's only trust anchor: sets SSL_CERT_FILE to
// its trust file and SSL_CERT_DIR to an empty directory. Call it before the
// first TLS use, since the platform reads the trust store once per process.
void UseTestTrust();

// A test environment that calls UseTestTrust() before any test of the binary
// runs. Register it once per test binary, at namespace scope:
//   VIRELLE_TEST_TRUST_FOR_ALL_TESTS();
class TestTrustEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { UseTestTrust(); }
};

}  // namespace virelle::testing

#define VIRELLE_TEST_TRUST_FOR_ALL_TESTS()                                              \
  [[maybe_unused]] ::testing::Environment* const kVirelleTestTrust =                     \
      ::testing::AddGlobalTestEnvironment(new ::virelle::testing::TestTrustEnvironment)
