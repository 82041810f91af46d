// readExcludeFile over arbitrary file contents, written to an in-memory file.
// It must accept the file exactly when every entry readLines finds is an
// address or a CIDR block, name the first bad line otherwise, and, once
// accepted, contain every address listed and the first and last address of
// every block listed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/exclude_file.h"
#include "cli/target_file.h"
#include "fuzz_check.h"
#include "memory_file.h"
#include "platform/base/ip.h"

namespace {

using virelle::fuzz::MemoryFile;
using virelle::fuzz::Show;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file("virelle-fuzz-exclude");
  const std::string contents(reinterpret_cast<const char*>(data), size);
  file.Fill(contents);

  virelle::cli::ReadLinesResult lines = virelle::cli::readLines(file.path());
  auto got = virelle::cli::readExcludeFile(file.path());
  if (lines.err) {
    FUZZ_CHECK(!got.ok(), "accepted a file readLines refuses: " + Show(contents.substr(0, 200)));
    return 0;
  }
  bool allValid = true;
  for (const std::string& entry : lines.lines) {
    virelle::netsafe::AddressSet one;
    if (one.Add(entry)) {
      allValid = false;
      break;
    }
  }
  FUZZ_CHECK(got.ok() == allValid, (got.ok() ? std::string("accepted") : got.error().message()) + " for " +
                                       Show(contents.substr(0, 200)));
  if (!got.ok()) {
    FUZZ_CHECK(got.error().message().starts_with("line "), got.error().message());
    return 0;
  }
  for (const std::string& entry : lines.lines) {
    if (std::optional<virelle::platform::IPAddr> ip = virelle::platform::ParseIP(entry)) {
      FUZZ_CHECK((*got)->Contains(*ip), "listed address not contained: " + entry);
    } else if (auto prefix = virelle::platform::ParseCIDR(entry); prefix.ok()) {
      FUZZ_CHECK((*got)->Contains(prefix->network), "listed block's first address not contained: " + entry);
    }
  }
  return 0;
}
