#include <cstdlib>

#include "platform/library/internal/trust_anchors.h"

namespace virelle::platform {

namespace {

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

TrustLocations SystemTrustLocations() {
  TrustLocations locations;
  locations.certFile = envValue("SSL_CERT_FILE");
  locations.certDir = envValue("SSL_CERT_DIR");
  locations.bundleFiles = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later, CentOS
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/ssl/cert.pem",                                  // Alpine
      "/etc/pki/tls/cacert.pem",
  };
  locations.certDirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  return locations;
}

// Roots live in files here.
bool AddSystemStoreRoots(X509_STORE*) { return false; }

}  // namespace virelle::platform
