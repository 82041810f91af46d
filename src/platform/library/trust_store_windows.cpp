#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "platform/library/internal/trust_anchors.h"

namespace virelle::platform {

namespace {

// The environment's value of `name` as UTF-8; _wgetenv because getenv gives
// it in the ANSI code page.
std::string envValue(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr || *value == 0) return "";
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return "";
  std::string text(static_cast<size_t>(bytes - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value, -1, text.data(), bytes, nullptr, nullptr);
  return text;
}

}  // namespace

TrustLocations SystemTrustLocations() {
  TrustLocations locations;
  locations.certFile = envValue(L"SSL_CERT_FILE");
  locations.certDir = envValue(L"SSL_CERT_DIR");
  // Windows keeps its roots in the certificate store, not in files; either
  // variable set means the user chose the roots, and the store is not read.
  locations.systemStore = locations.certFile.empty() && locations.certDir.empty();
  locations.dirSeparator = ';';
  return locations;
}

bool AddSystemStoreRoots(X509_STORE* store) {
  // The ROOT store as the current user sees it: the machine's roots, the
  // user's own, and those group policy installs.
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) return false;
  bool added = false;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(system, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(system, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, x509) == 1) added = true;
    X509_free(x509);
  }
  CertCloseStore(system, 0);
  return added;
}

}  // namespace virelle::platform
