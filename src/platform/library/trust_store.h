// Where the trusted root certificates come from. A build that carries its own
// OpenSSL only knows the directory of the system it was built on, and other
// distributions keep their roots elsewhere, so the scanner looks in the
// places that each family of systems uses itself. Loading fills the trust
// store and tells whether any place held a certificate, so that the program can
// warn once instead of every verification failing without a hint.
#pragma once

#include <string>
#include <vector>

namespace virelle::platform {

// The places a trust store is filled from.
struct TrustLocations {
  // SSL_CERT_FILE and SSL_CERT_DIR (directories separated by
  // `dirSeparator`), empty when unset. Each one that is set replaces its half
  // of the well-known places.
  std::string certFile;
  std::string certDir;
  // Bundle files; the first that exists is read.
  std::vector<std::string> bundleFiles;
  // Directories of certificates stored under their subject hash ("9d66eef0.0"),
  // as OpenSSL's rehashing lays them out; every one that exists is used.
  std::vector<std::string> certDirs;
  // What separates the directories of certDir: ':', or ';' where a path can
  // hold a drive letter's colon.
  char dirSeparator = ':';
  // True when the roots of the system's certificate store are read as well
  // (AddSystemStoreRoots).
  bool systemStore = false;
};

// The system's locations: the environment's SSL_CERT_FILE and SSL_CERT_DIR
// and this system's well-known bundle files and directories.
TrustLocations SystemTrustLocations();

// Why a place the user named gave no certificate.
enum class TrustPlaceFault {
  kMissing,        // nothing there (for directories: none of them exists)
  kUnreadable,     // there, but not a file (or directory) that can be read
  kNoCertificate,  // read, but it holds no certificate (a directory: none under its subject hash)
};

// SSL_CERT_FILE or SSL_CERT_DIR, set but adding no certificate: the user
// chose roots that are not there, so every chain that needs them will fail.
struct TrustVariableFault {
  std::string variable;  // "SSL_CERT_FILE" or "SSL_CERT_DIR"
  std::string value;     // as set
  TrustPlaceFault fault;

  bool operator==(const TrustVariableFault&) const = default;
};

// Returns true iff the process-wide trust store found a trusted certificate
// in any of its places; when false, every chain fails verification. Fills
// the store on first use (from SystemTrustLocations() as they are then).
bool TrustStoreHasCertificates();

// Returns the environment's trust variables that were set but added no
// certificate to the trust store, file first; empty when none was set or
// each added one. Fills the store on first use, like TrustStoreHasCertificates().
const std::vector<TrustVariableFault>& TrustStoreFaults();

}  // namespace virelle::platform
