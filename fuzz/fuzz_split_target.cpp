// splitTarget over arbitrary bytes. A target that splits gives a host that
// normalises to itself and a port in range, and writing the pair back as
// host:port (brackets around an IPv6 host) splits into the same pair; a
// target that fails does so with one of the three documented messages.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "netsafe/host.h"
#include "scanner/target.h"

using virelle::fuzz::Show;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = virelle::scanner::splitTarget(input);
  if (!split.ok()) {
    const std::string& message = split.error().message();
    FUZZ_CHECK(message == "target is required" || message == "invalid target port" ||
                   message.starts_with("invalid target host: ") ||
                   (message.starts_with("invalid target ") && message.ends_with(", not a URL")),
               Show(input) + ": " + message);
    return 0;
  }

  const std::string& host = split->Host;
  FUZZ_CHECK(split->Port >= 1 && split->Port <= 65535, Show(input) + " port " + std::to_string(split->Port));
  auto normal = virelle::netsafe::NormalizeHost(host);
  FUZZ_CHECK(normal.ok() && *normal == host,
             Show(input) + " host " + Show(host) + " normalised to " +
                 (normal.ok() ? Show(*normal) : normal.error().message()));

  std::string joined = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  joined += ":" + std::to_string(split->Port);
  auto again = virelle::scanner::splitTarget(joined);
  FUZZ_CHECK(again.ok() && again->Host == host && again->Port == split->Port,
             Show(input) + " rewritten as " + Show(joined) + " gave " +
                 (again.ok() ? Show(again->Host) + ":" + std::to_string(again->Port) : again.error().message()));
  return 0;
}
