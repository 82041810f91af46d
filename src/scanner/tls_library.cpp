#include "scanner/tls_library.h"

#include "platform/base/text.h"

namespace virelle::scanner {

TlsLibraryFacts LinkedTlsLibrary() {
  return TlsLibraryFacts{platform::TlsLibraryVersion(), platform::HybridGroupAvailable()};
}

std::optional<platform::TlsOffer> BrowserProfileNamed(std::string_view name) {
  return platform::BrowserOfferNamed(platform::ToLowerASCII(name));
}

}  // namespace virelle::scanner
