#include "platform/library/trust_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <filesystem>
#include <string_view>

#include "platform/library/internal/trust_anchors.h"
#include "platform/library/internal/x509.h"

namespace virelle::platform {

namespace {

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

int certificateCount(X509_STORE* store) {
  int count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

// The name OpenSSL's directory lookup reads a certificate from: eight hex
// digits of the subject hash, a dot and a sequence number ("9d66eef0.0";
// CRLs use ".r0" and do not count).
bool isHashedCertificateName(std::string_view name) {
  size_t dot = name.find('.');
  if (dot != 8 || dot + 1 == name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == dot) continue;
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (i < dot ? !std::isxdigit(c) : !std::isdigit(c)) return false;
  }
  return true;
}

bool holdsHashedCertificate(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (isHashedCertificateName(it->path().filename().string()) && it->is_regular_file(typeEc)) return true;
  }
  return false;
}

std::vector<std::string> splitDirs(const std::string& list, char separator) {
  std::vector<std::string> dirs;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(separator, start);
    if (end == std::string::npos) end = list.size();
    if (end > start) dirs.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

}  // namespace

namespace {

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// True iff the file at `path` opens for reading, as OpenSSL opens it.
bool opensForReading(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "rb");
  if (bio == nullptr) return false;
  BIO_free(bio);
  return true;
}

bool directoryReadable(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return !ec;
}

// What a named bundle file that added nothing is missing.
TrustPlaceFault fileFault(const std::string& file) {
  if (!exists(file)) return TrustPlaceFault::kMissing;
  if (!isRegularFile(file) || !opensForReading(file)) return TrustPlaceFault::kUnreadable;
  return TrustPlaceFault::kNoCertificate;
}

// What named directories that hold no hashed certificate are missing: the
// furthest any of them got.
TrustPlaceFault directoriesFault(const std::vector<std::string>& dirs) {
  TrustPlaceFault fault = TrustPlaceFault::kMissing;
  for (const std::string& dir : dirs) {
    if (isDirectory(dir) && directoryReadable(dir)) return TrustPlaceFault::kNoCertificate;
    if (exists(dir)) fault = TrustPlaceFault::kUnreadable;
  }
  return fault;
}

}  // namespace

bool LoadTrustAnchors(X509_STORE* store, const TrustLocations& locations,
                      std::vector<TrustVariableFault>* faults) {
  bool found = locations.systemStore && AddSystemStoreRoots(store);

  std::string file = locations.certFile;
  if (file.empty()) {
    for (const std::string& candidate : locations.bundleFiles) {
      if (isRegularFile(candidate)) {
        file = candidate;
        break;
      }
    }
  }
  bool fileAdded = false;
  if (isRegularFile(file)) {
    int before = certificateCount(store);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    // A bundle that fails part-way keeps the certificates read before the
    // fault, as OpenSSL's default loading does.
    if (lookup != nullptr) (void)X509_LOOKUP_load_file(lookup, file.c_str(), X509_FILETYPE_PEM);
    fileAdded = certificateCount(store) > before;
    if (fileAdded) found = true;
  }
  if (faults != nullptr && !locations.certFile.empty() && !fileAdded) {
    faults->push_back({"SSL_CERT_FILE", locations.certFile, fileFault(locations.certFile)});
  }

  std::vector<std::string> dirs = locations.certDir.empty() ? locations.certDirs : splitDirs(locations.certDir, locations.dirSeparator);
  bool dirsHold = false;
  for (const std::string& dir : dirs) {
    if (!isDirectory(dir)) continue;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) != 1) continue;
    // Only the user's own directories need a look inside once a
    // certificate was found.
    if (!dirsHold && (!found || !locations.certDir.empty())) dirsHold = holdsHashedCertificate(dir);
  }
  if (dirsHold) found = true;
  if (faults != nullptr && !locations.certDir.empty() && !dirsHold) {
    // An empty directory beside a file that gave roots is the way to keep
    // the system's directories out (the tests trust their own CA so); it is
    // a fault only when nothing else gave a certificate either.
    const TrustPlaceFault fault = directoriesFault(dirs);
    if (fault != TrustPlaceFault::kNoCertificate || !found) {
      faults->push_back({"SSL_CERT_DIR", locations.certDir, fault});
    }
  }
  // Unreadable or missing places are not errors: the store is what it is.
  ERR_clear_error();
  return found;
}

namespace {

struct TrustSetup {
  X509StorePtr store;
  bool hasCertificates = false;
  std::vector<TrustVariableFault> faults;
};

const TrustSetup& trustSetup() {
  static const TrustSetup kSetup = [] {
    internal::InitOpenSSL();
    TrustSetup setup;
    setup.store.reset(X509_STORE_new());
    if (!setup.store) internal::StartupFailure("trust store");
    setup.hasCertificates = LoadTrustAnchors(setup.store.get(), SystemTrustLocations(), &setup.faults);
    // OpenSSL fills a certificate's cached extensions (key identifiers,
    // purposes) on first use and later checks them without a lock. Filling
    // them here, before any verifier can share the trust anchors, keeps
    // concurrent verifications to reads of finished data.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(setup.store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
    }
    ERR_clear_error();
    return setup;
  }();
  return kSetup;
}

}  // namespace

X509_STORE* internal::TrustStore() { return trustSetup().store.get(); }

bool TrustStoreHasCertificates() { return trustSetup().hasCertificates; }

const std::vector<TrustVariableFault>& TrustStoreFaults() { return trustSetup().faults; }

}  // namespace virelle::platform
