// Where the trust store's certificates come from: the environment's
// overrides, the first existing well-known bundle, hashed certificate
// directories, and the verdict that no place held anything. Each case loads a
// fresh store from places made in a scratch directory and checks which roots
// it then trusts.
#include "platform/library/internal/openssl.h"
#include "platform/library/internal/trust_anchors.h"
#include "platform/library/trust_store.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/library/tls.h"
#include "support/scratch_dir.h"
#include "support/test_pki.h"

namespace virelle::platform {
namespace {

using testing::Credential;
using testing::Issuer;
using testing::TestPKI;

std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The verifier's text for `cred` against `store`; empty when it verifies.
std::string verifyError(X509_STORE* store, const Credential& cred) {
  std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * s) { sk_X509_free(s); })> untrusted(
      sk_X509_new_null());
  for (X509* cert : cred.intermediates()) sk_X509_push(untrusted.get(), cert);
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cred.leaf(), untrusted.get()) != 1) return "set-up failed";
  if (X509_verify_cert(ctx.get()) == 1) return "";
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

class TrustAnchorsTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    const TestPKI& pki = TestPKI::Get();
    rootFile_ = place("root.pem", pemOf(pki.root()));
    otherFile_ = place("other.pem", pemOf(pki.untrustedRoot()));
    emptyFile_ = place("empty.pem", "");
    hashedDir_ = hashedDir("hashed", pki.root());
    otherHashedDir_ = hashedDir("other-hashed", pki.untrustedRoot());
    // The root under a name OpenSSL's directory lookup never reads.
    unhashedDir_ = dir_ + "/unhashed";
    std::filesystem::create_directory(unhashedDir_);
    place("unhashed/root.pem", pemOf(pki.root()));
    missing_ = dir_ + "/missing";
  }

  std::string place(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string hashedDir(const std::string& name, X509* cert) {
    std::filesystem::create_directory(dir_ + "/" + name);
    char hashed[32];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(cert));
    place(name + "/" + hashed, pemOf(cert));
    return dir_ + "/" + name;
  }

  std::string rootFile_, otherFile_, emptyFile_, hashedDir_, otherHashedDir_, unhashedDir_, missing_;
};

// The separator the system's own file gives SSL_CERT_DIR.
#ifdef _WIN32
constexpr char kDirSeparator = ';';
#else
constexpr char kDirSeparator = ':';
#endif

TEST_F(TrustAnchorsTest, TakesTheOverridesElseTheFirstBundleAndTheHashedDirectories) {
  Credential viaRoot = TestPKI::Get().Issue({.commonName = "root.test"});
  Credential viaOther = TestPKI::Get().Issue({.commonName = "other.test", .issuer = Issuer::kUntrustedRoot});
  const std::string kNotTrusted = "unable to get local issuer certificate";
  struct Case {
    const char* what;
    TrustLocations locations;
    bool found;
    std::string rootError;   // verifying a leaf under the test root
    std::string otherError;  // verifying a leaf under the other root
  } cases[] = {
      {"SSL_CERT_FILE replaces the bundle files",
       {.certFile = rootFile_, .bundleFiles = {otherFile_}}, true, "", kNotTrusted},
      {"SSL_CERT_FILE leaves the directories",
       {.certFile = rootFile_, .certDirs = {otherHashedDir_}}, true, "", ""},
      {"SSL_CERT_FILE naming no file",
       {.certFile = missing_, .bundleFiles = {rootFile_}}, false, kNotTrusted, kNotTrusted},
#ifndef _WIN32  // where a path's drive letter has a ':' of its own
      {"SSL_CERT_DIR replaces the directories, ':' between them",
       {.certDir = missing_ + ":" + hashedDir_, .certDirs = {otherHashedDir_}}, true, "", kNotTrusted},
#endif
      {"SSL_CERT_DIR with ';' between directories, where paths hold drive letters",
       {.certDir = missing_ + kDirSeparator + hashedDir_, .dirSeparator = kDirSeparator}, true, "", kNotTrusted},
      {"SSL_CERT_DIR leaves the bundle files",
       {.certDir = hashedDir_, .bundleFiles = {otherFile_}, .dirSeparator = kDirSeparator}, true, "", ""},
      {"the first bundle that exists, and only it",
       {.bundleFiles = {missing_, rootFile_, otherFile_}}, true, "", kNotTrusted},
      {"the first bundle that exists holds nothing",
       {.bundleFiles = {emptyFile_, rootFile_}}, false, kNotTrusted, kNotTrusted},
      {"every directory that exists",
       {.certDirs = {missing_, hashedDir_, otherHashedDir_}}, true, "", ""},
      {"a directory without hashed names",
       {.certDirs = {unhashedDir_}}, false, kNotTrusted, kNotTrusted},
      {"nothing anywhere",
       {.bundleFiles = {missing_}, .certDirs = {missing_}}, false, kNotTrusted, kNotTrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    X509StorePtr store(X509_STORE_new());
    ASSERT_TRUE(store);
    EXPECT_EQ(LoadTrustAnchors(store.get(), c.locations), c.found);
    EXPECT_EQ(verifyError(store.get(), viaRoot), c.rootError);
    EXPECT_EQ(verifyError(store.get(), viaOther), c.otherError);
  }
}

// A trust variable that is set but adds no certificate is reported with its
// value and why; one that adds a certificate, or is unset, is not.
TEST_F(TrustAnchorsTest, ReportsTheVariablesThatAddNoCertificate) {
  const std::string aFile = dir_ + "/a-file";
  place("a-file", "not a directory\n");
  struct Case {
    const char* what;
    TrustLocations locations;
    std::vector<TrustVariableFault> faults;
  } cases[] = {
      {"SSL_CERT_FILE naming no file", {.certFile = missing_, .certDirs = {hashedDir_}},
       {{"SSL_CERT_FILE", missing_, TrustPlaceFault::kMissing}}},
      {"SSL_CERT_FILE naming a file without a certificate", {.certFile = emptyFile_},
       {{"SSL_CERT_FILE", emptyFile_, TrustPlaceFault::kNoCertificate}}},
      {"SSL_CERT_FILE naming a directory", {.certFile = hashedDir_},
       {{"SSL_CERT_FILE", hashedDir_, TrustPlaceFault::kUnreadable}}},
      {"SSL_CERT_DIR naming no directory", {.certDir = missing_, .bundleFiles = {rootFile_}, .dirSeparator = kDirSeparator},
       {{"SSL_CERT_DIR", missing_, TrustPlaceFault::kMissing}}},
      {"SSL_CERT_DIR naming a file", {.certDir = aFile, .dirSeparator = kDirSeparator},
       {{"SSL_CERT_DIR", aFile, TrustPlaceFault::kUnreadable}}},
      {"SSL_CERT_DIR without hashed names", {.certDir = unhashedDir_, .dirSeparator = kDirSeparator},
       {{"SSL_CERT_DIR", unhashedDir_, TrustPlaceFault::kNoCertificate}}},
      // How one keeps the system's directories out.
      {"SSL_CERT_DIR without hashed names beside a file that gives one",
       {.certFile = rootFile_, .certDir = unhashedDir_, .dirSeparator = kDirSeparator}, {}},
      {"SSL_CERT_DIR naming no directory beside a file that gives one",
       {.certFile = rootFile_, .certDir = missing_, .dirSeparator = kDirSeparator},
       {{"SSL_CERT_DIR", missing_, TrustPlaceFault::kMissing}}},
      {"both wrong", {.certFile = missing_, .certDir = unhashedDir_, .dirSeparator = kDirSeparator},
       {{"SSL_CERT_FILE", missing_, TrustPlaceFault::kMissing},
        {"SSL_CERT_DIR", unhashedDir_, TrustPlaceFault::kNoCertificate}}},
      {"SSL_CERT_DIR with one good directory of two",
       {.certDir = missing_ + kDirSeparator + hashedDir_, .dirSeparator = kDirSeparator}, {}},
      {"both right", {.certFile = rootFile_, .certDir = hashedDir_, .dirSeparator = kDirSeparator}, {}},
      {"neither set, nothing found", {.bundleFiles = {missing_}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    X509StorePtr store(X509_STORE_new());
    ASSERT_TRUE(store);
    std::vector<TrustVariableFault> faults;
    (void)LoadTrustAnchors(store.get(), c.locations, &faults);
    EXPECT_EQ(faults, c.faults);
  }
}

#ifdef _WIN32
// True under Wine, which runs the Windows tests.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The Windows ROOT store, converted root by root into the OpenSSL store. Wine
// fills that store from the Linux host's bundle once per process, so a root
// of the bundle must come out of the store, and roots added during the test
// would not show: the check reads the bundle through Wine's Z: drive.
TEST(SystemStoreTest, TakesTheRootsOfTheWindowsStore) {
  if (!underWine()) GTEST_SKIP() << "knows what Wine's store holds only";
  BioPtr bundle(BIO_new_file("Z:/etc/ssl/certs/ca-certificates.crt", "r"));
  if (!bundle) GTEST_SKIP() << "the host has no CA bundle for Wine to import";
  X509Ptr first(PEM_read_bio_X509(bundle.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(first);
  X509StorePtr store(X509_STORE_new());
  ASSERT_TRUE(store);
  ASSERT_TRUE(AddSystemStoreRoots(store.get()));
  STACK_OF(X509)* roots = X509_STORE_get1_all_certs(store.get());
  ASSERT_NE(roots, nullptr);
  bool found = false;
  for (int i = 0; i < sk_X509_num(roots) && !found; ++i) found = X509_cmp(sk_X509_value(roots, i), first.get()) == 0;
  EXPECT_TRUE(found) << "the store holds " << sk_X509_num(roots) << " roots, not the bundle's first";
  EXPECT_GT(sk_X509_num(roots), 10);
  OSSL_STACK_OF_X509_free(roots);
}
#endif

}  // namespace
}  // namespace virelle::platform
