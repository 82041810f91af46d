#include "platform/library/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cctype>
#include <filesystem>
#include <string_view>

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

bool LoadTrustAnchors(X509_STORE* store, const TrustLocations& locations) {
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
  if (isRegularFile(file)) {
    int before = certificateCount(store);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    // A bundle that fails part-way keeps the certificates read before the
    // fault, as OpenSSL's default loading does.
    if (lookup != nullptr) (void)X509_LOOKUP_load_file(lookup, file.c_str(), X509_FILETYPE_PEM);
    if (certificateCount(store) > before) found = true;
  }

  std::vector<std::string> dirs = locations.certDir.empty() ? locations.certDirs : splitDirs(locations.certDir, locations.dirSeparator);
  for (const std::string& dir : dirs) {
    if (!isDirectory(dir)) continue;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) != 1) continue;
    if (!found) found = holdsHashedCertificate(dir);
  }
  // Unreadable or missing places are not errors: the store is what it is.
  ERR_clear_error();
  return found;
}

}  // namespace virelle::platform
