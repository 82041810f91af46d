// Which TLS library this build runs on, for the user to be told.
#include <openssl/crypto.h>

#include <string>
#include <string_view>

#include "platform/library/tls.h"

namespace virelle::platform {

std::string TlsLibraryVersion() {
  // "OpenSSL 3.0.17 1 Jul 2025": the name and the version, not the date.
  std::string_view text = OpenSSL_version(OPENSSL_VERSION);
  const size_t name = text.find(' ');
  const size_t version = name == std::string_view::npos ? name : text.find(' ', name + 1);
  return std::string(text.substr(0, version));
}

}  // namespace virelle::platform
