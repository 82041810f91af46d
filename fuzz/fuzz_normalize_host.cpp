// NormalizeHost over arbitrary bytes. Checked against references that share
// no code with it: glibc's inet_pton/inet_ntop for address literals and
// std::regex with the host-name pattern for names. A normalised host must
// also normalise to itself.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "netsafe/host.h"
#include "platform/base/text.h"

namespace {

using virelle::fuzz::Show;

const std::regex& hostnameRegex() {
  static const std::regex re(
      R"(^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$)");
  return re;
}

// The canonical text glibc gives an address literal, or nullopt when glibc
// does not take `text` as one. IPv4 and IPv4-mapped addresses are dotted
// decimal. Addresses whose first six groups are zero are skipped (nullopt
// with *skip set), because glibc writes them with a dotted tail, which the
// RFC 5952 form used here does not.
std::optional<std::string> referenceIP(const std::string& text, bool* skip) {
  *skip = false;
  if (text.find('\0') != std::string::npos) return std::nullopt;
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    inet_ntop(AF_INET, buf, out, sizeof out);
    return std::string(out);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return std::nullopt;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(buf, kMapped, 12) == 0) {
    inet_ntop(AF_INET, buf + 12, out, sizeof out);
    return std::string(out);
  }
  static const unsigned char kZero[12] = {};
  if (std::memcmp(buf, kZero, 12) == 0) {
    *skip = true;
    return std::nullopt;
  }
  inet_ntop(AF_INET6, buf, out, sizeof out);
  return std::string(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto result = virelle::netsafe::NormalizeHost(input);

  std::string_view host = virelle::platform::TrimSpace(input);
  if (host.empty()) {
    FUZZ_CHECK(!result.ok() && result.error().message() == "address is required",
               Show(input));
    return 0;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string hostText(host);

  bool skip = false;
  std::optional<std::string> ip = referenceIP(hostText, &skip);
  if (ip) {
    FUZZ_CHECK(result.ok() && *result == *ip,
               Show(hostText) + " gave " + (result.ok() ? Show(*result) : result.error().message()) +
                   ", glibc " + Show(*ip));
  } else if (skip) {
    FUZZ_CHECK(result.ok(), Show(hostText) + ": " + result.error().message());
  } else if (host.size() <= virelle::netsafe::kMaxHostnameLength &&
             std::regex_match(hostText, hostnameRegex())) {
    FUZZ_CHECK(result.ok() && *result == host,
               Show(hostText) + " gave " + (result.ok() ? Show(*result) : result.error().message()));
  } else {
    FUZZ_CHECK(!result.ok(), Show(hostText) + " was accepted as " + Show(*result));
    FUZZ_CHECK(result.error().message() == "invalid host " + virelle::platform::Quote(host),
               result.error().message());
  }

  if (result.ok()) {
    auto again = virelle::netsafe::NormalizeHost(*result);
    FUZZ_CHECK(again.ok() && *again == *result,
               Show(*result) + " normalised to " + (again.ok() ? Show(*again) : again.error().message()));
  }
  return 0;
}
