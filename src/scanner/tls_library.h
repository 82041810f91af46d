// What the TLS library this build links can offer, for the front ends to
// tell the user which build they run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/library/tls.h"

namespace virelle::scanner {

struct TlsLibraryFacts {
  std::string Version;        // "OpenSSL 3.0.17"
  bool OffersHybrid = false;  // the probes offer X25519MLKEM768
};

// Returns the facts of the linked TLS library.
TlsLibraryFacts LinkedTlsLibrary();

// The offer of the browser profile named `name` ("chrome", "firefox",
// "safari", in any letter case), if there is one.
std::optional<platform::TlsOffer> BrowserProfileNamed(std::string_view name);

}  // namespace virelle::scanner
