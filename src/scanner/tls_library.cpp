#include "scanner/tls_library.h"

#include "platform/library/tls.h"

namespace virelle::scanner {

TlsLibraryFacts LinkedTlsLibrary() {
  return TlsLibraryFacts{platform::TlsLibraryVersion(), platform::HybridGroupAvailable()};
}

}  // namespace virelle::scanner
