/*
 * Builds a small certificate hierarchy in memory and issues leaves from it for TLS tests. The
 * single TestPKI object makes three keys and three CA certificates when first asked for, and
 * writes the trusted root to a file; Issue then signs leaves with one of two of those CAs, and
 * WritePEM puts a credential on disk for servers that read files. Every certificate goes through
 * makeCert, where the order of the steps matters. A failure in OpenSSL or in writing a file aborts
 * the process, so callers get no error to handle.
 */
#include "support/test_pki.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/base/ip.h"
#include "support/scratch_dir.h"

namespace virelle::testing {

using platform::EvpPkeyPtr;
using platform::X509Ptr;

namespace {

constexpr time_t kDay = 24 * 60 * 60;

// Takes the text from OpenSSL's error queue; "unknown error" is the fallback passed along for when
// there is none to report.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test PKI: %s: %s\n", what, platform::TakeOpenSSLError("unknown error").c_str());
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

EvpPkeyPtr newKey(bool rsa = false) {
  EvpPkeyPtr key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The -1 and 0 append the entry as a new name component of its own, so the subject keeps the order
// of the calls.
void addNameEntry(X509_NAME* name, int nid, const std::string& bytes) {
  // A plain string type (not MBSTRING_*) stores the bytes as they are.
  check(X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()), -1, 0) == 1,
        "name entry");
}

// The context carries both certificates because some values are computed from them: "hash" reads
// the subject's public key, "keyid" the issuer's key identifier. X509_add_ext stores a copy, so
// the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// What makeCert puts in a certificate besides keys and alternative names. The TestPKI constructor
// fills it by position, so reordering the fields changes what those initialisers mean. An empty
// string leaves its entry out.
struct CertFields {
  std::string commonName;
  std::string organization;
  time_t notBefore = 0;
  time_t notAfter = 0;
  bool ca = false;
  std::string ocspUrl;
};

// Makes a certificate for `key` signed by `issuerKey` (self-signed when
// `issuer` is null).
X509Ptr makeCert(const CertFields& f, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 const std::vector<std::string>& dnsNames = {}, const std::vector<std::string>& ips = {}) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* c = cert.get();
  check(X509_set_version(c, X509_VERSION_3) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial below 2^127, so its DER integer fits in 16 bytes with no
  // leading zero byte: a first byte of 0xC3 becomes 0x43.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c)) != nullptr, "serial");
  BN_free(bn);
  check(ASN1_TIME_set(X509_getm_notBefore(c), f.notBefore) != nullptr, "notBefore");
  check(ASN1_TIME_set(X509_getm_notAfter(c), f.notAfter) != nullptr, "notAfter");

  X509_NAME* subject = X509_get_subject_name(c);
  if (!f.organization.empty()) addNameEntry(subject, NID_organizationName, f.organization);
  if (!f.commonName.empty()) addNameEntry(subject, NID_commonName, f.commonName);
  // A self-signed certificate is its own signer, so its subject must be complete before the issuer
  // name is copied from it.
  X509* signer = issuer ? issuer : c;
  check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");
  // The key has to be in place before the extensions, since the subject key identifier is a hash
  // of it.
  check(X509_set_pubkey(c, key) == 1, "pubkey");

  addExt(c, signer, NID_subject_key_identifier, "hash");
  // Refers to the signer's subject key identifier, which for a self-signed certificate is the one
  // added just above; swapping the two lines would leave nothing to refer to.
  addExt(c, signer, NID_authority_key_identifier, "keyid:always");
  if (f.ca) {
    addExt(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    // A signing-only key is enough where the key exchange is ephemeral; static RSA key exchange
    // would need keyEncipherment.
    addExt(c, signer, NID_key_usage, "critical,digitalSignature");
    addExt(c, signer, NID_ext_key_usage, "serverAuth");
  }
  if (!f.ocspUrl.empty()) addExt(c, signer, NID_info_access, ("OCSP;URI:" + f.ocspUrl).c_str());
  // The names are built as objects rather than as a configuration string, in which a comma or NUL
  // inside a name would be taken as syntax or as the end.
  if (!dnsNames.empty() || !ips.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    check(names != nullptr, "names");
    for (const std::string& dns : dnsNames) {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      // The explicit length keeps embedded NULs: a name of 8 bytes with a NUL in the middle is
      // stored as all 8.
      check(s != nullptr && ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) == 1, "dns name");
      GENERAL_NAME* gen = GENERAL_NAME_new();
      check(gen != nullptr, "general name");
      // Ownership moves along: the value now belongs to gen, and gen belongs to the list after the
      // push, so freeing the list frees them all.
      GENERAL_NAME_set0_value(gen, GEN_DNS, s);
      sk_GENERAL_NAME_push(names, gen);
    }
    for (const std::string& text : ips) {
      std::optional<platform::IPAddr> ip = platform::ParseIP(text);
      check(ip.has_value(), "ip literal");
      std::span<const uint8_t> bytes = ip->data();
      if (platform::IsIPv4Mapped(*ip)) bytes = bytes.subspan(12);
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      check(s != nullptr && ASN1_OCTET_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) == 1, "ip");
      GENERAL_NAME* gen = GENERAL_NAME_new();
      check(gen != nullptr, "general name");
      GENERAL_NAME_set0_value(gen, GEN_IPADD, s);
      sk_GENERAL_NAME_push(names, gen);
    }
    // Encodes the list into the certificate, which keeps no pointer to it. The 0 marks the
    // extension as not critical.
    check(X509_add1_ext_i2d(c, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1, "subjectAltName");
    GENERAL_NAMES_free(names);
  }
  // Signing comes last because the signature covers everything set above. X509_sign returns the
  // signature's size, hence the test for more than zero.
  check(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pemOf(X509* cert) {
  platform::BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The pointer belongs to the BIO, so the text is copied out before the BIO is freed.
  return std::string(data, static_cast<size_t>(len));
}

void setEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// An existing file of that name is replaced.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    std::fprintf(stderr, "test PKI: cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace

std::vector<X509*> Credential::intermediates() const {
  std::vector<X509*> out;
  // Starts after the leaf; an empty chain or a lone leaf gives an empty result. The pointers stay
  // good only as long as the credential holds its chain.
  for (size_t i = 1; i < chain.size(); ++i) out.push_back(chain[i].get());
  return out;
}

const TestPKI& TestPKI::Get() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get the same
  // finished PKI.
  static const TestPKI kPKI;
  return kPKI;
}

TestPKI::TestPKI() {
  dir_ = NewTempDirectory("virelle-pki-");
  if (dir_.empty()) {
    std::fprintf(stderr, "test PKI: cannot make a directory under %s\n",
                 std::filesystem::temp_directory_path().string().c_str());
    std::abort();
  }
  std::filesystem::create_directory(dir_ + "/empty-cert-dir");

  const time_t now = time(nullptr);
  rootKey_ = newKey();
  intermediateKey_ = newKey();
  untrustedKey_ = newKey();
  // CA validity starts a year back, so the default and expired leaves, which start at most 30 days
  // ago, lie within their issuer's period.
  root_ = makeCert({"Virelle Test Root CA", "Virelle Test", now - 365 * kDay, now + 20 * 365 * kDay, true},
                   rootKey_.get(), nullptr, nullptr);
  intermediate_ = makeCert(
      {"Virelle Test Intermediate", "Virelle Test Org", now - 365 * kDay, now + 20 * 365 * kDay, true},
      intermediateKey_.get(), root_.get(), rootKey_.get());
  // No organisation, so certificates it issues name their issuer by CN.
  untrustedRoot_ = makeCert({"Untrusted Test Root", "", now - 365 * kDay, now + 20 * 365 * kDay, true},
                            untrustedKey_.get(), nullptr, nullptr);
  trustFile_ = dir_ + "/trust.pem";
  // Only the root is written. A client trusting this file needs the intermediate from the server,
  // which is why Issue puts it in the chain.
  writeFile(trustFile_, pemOf(root_.get()));
}

TestPKI::~TestPKI() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error, which in a
  // destructor would end the process.
  std::filesystem::remove_all(dir_, ec);
}

Credential TestPKI::Issue(const LeafSpec& leafSpec) const {
  const time_t now = time(nullptr);
  CertFields f;
  f.commonName = leafSpec.commonName;
  // The expired flag takes precedence: notBefore and notAfter in the spec are then ignored, and
  // the leaf had 29 days of validity that ended a day ago.
  if (leafSpec.expired) {
    f.notBefore = now - 30 * kDay;
    f.notAfter = now - kDay;
  } else {
    f.notBefore = leafSpec.notBefore.value_or(now - kDay);
    f.notAfter = leafSpec.notAfter.value_or(now + 30 * kDay);
  }
  f.ocspUrl = leafSpec.ocspUrl;
  Credential cred;
  cred.key = newKey(leafSpec.rsaKey);
  // Certificate and key must be picked by the same test, or the signature would not match the
  // named issuer.
  bool trusted = leafSpec.issuer == Issuer::kIntermediate;
  X509* issuer = trusted ? intermediate_.get() : untrustedRoot_.get();
  EVP_PKEY* issuerKey = trusted ? intermediateKey_.get() : untrustedKey_.get();
  cred.chain.push_back(makeCert(f, cred.key.get(), issuer, issuerKey, leafSpec.dnsNames, leafSpec.ipAddresses));
  // A leaf from the untrusted root travels alone, so intermediates() is empty for it.
  if (trusted) cred.chain.push_back(platform::ShareX509(intermediate_.get()));
  return cred;
}

// Reusing a stem overwrites the earlier pair, so credentials needed at the same time must have
// different stems.
std::pair<std::string, std::string> TestPKI::WritePEM(const Credential& cred, const std::string& stem) const {
  std::string chain;
  for (const X509Ptr& cert : cred.chain) chain += pemOf(cert.get());
  platform::BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and callback write the key unencrypted, so servers can load it without a
  // passphrase.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), cred.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::pair<std::string, std::string> paths{dir_ + "/" + stem + ".chain.pem", dir_ + "/" + stem + ".key.pem"};
  writeFile(paths.first, chain);
  writeFile(paths.second, std::string(data, static_cast<size_t>(len)));
  return paths;
}

void UseTestTrust() {
  const TestPKI& pki = TestPKI::Get();
  setEnvironment("SSL_CERT_FILE", pki.trustFile());
  // Without this, OpenSSL would still look in its built-in certificate directory, and the system's
  // roots could count as trusted beside the test root.
  setEnvironment("SSL_CERT_DIR", pki.dir() + "/empty-cert-dir");
}

}  // namespace virelle::testing
