// What the TLS library this build links can offer, for the front ends to
// tell the user which build they run.
#pragma once

#include <string>

namespace virelle::scanner {

struct TlsLibraryFacts {
  std::string Version;        // "OpenSSL 3.0.17"
  bool OffersHybrid = false;  // the probes offer X25519MLKEM768
};

// Returns the facts of the linked TLS library.
TlsLibraryFacts LinkedTlsLibrary();

}  // namespace virelle::scanner
