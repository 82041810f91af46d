// The range check and the lazy walk over arbitrary range texts and limits.
// The first eight input bytes are the walk's limit (little-endian, signed),
// the rest the range text. Every walk is cut off after kMaxSteps addresses;
// within that, the walk must start at the network address and step by one
// through ascending addresses inside the range, stop exactly at the limit or
// the range's end, and agree with Count.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/base/ip.h"
#include "platform/base/text.h"
#include "scanner/target.h"

namespace {

using virelle::fuzz::Show;
namespace platform = virelle::platform;
namespace scanner = virelle::scanner;

constexpr uint64_t kMaxSteps = 1024;

// The bytes glibc reads from an address text, as 16 bytes for a 16-byte walk
// (an IPv4 text then stands for the IPv4-mapped address) or 4 otherwise.
std::optional<std::array<uint8_t, 16>> addressBytes(const std::string& text, int len) {
  std::array<uint8_t, 16> out{};
  uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    if (len == 4) {
      std::memcpy(out.data(), v4, 4);
    } else {
      out[10] = out[11] = 0xFF;
      std::memcpy(out.data() + 12, v4, 4);
    }
    return out;
  }
  if (len == 16 && inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

std::array<uint8_t, 16> plusOne(std::array<uint8_t, 16> a, int len) {
  for (int i = len; i-- > 0;) {
    if (++a[i] != 0) break;
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t limit = 0;
  if (size >= 8) {
    uint64_t raw = 0;
    for (int i = 7; i >= 0; --i) raw = raw << 8 | data[i];
    // Mostly small limits, so that walks often end by the limit; now and
    // then a raw one (negative, zero or huge).
    limit = (raw >> 63) ? static_cast<int64_t>(raw << 1) : static_cast<int64_t>(raw % 1100);
    data += 8;
    size -= 8;
  }
  std::string_view range(reinterpret_cast<const char*>(data), size);

  platform::Error check = scanner::ValidateCIDRPrefix(range);
  auto walker = scanner::CIDRWalker::Make(range, limit);
  auto prefix = platform::ParseCIDR(platform::TrimSpace(range));
  FUZZ_CHECK(walker.ok() == prefix.ok(), Show(range));
  if (!prefix.ok()) {
    const std::string invalid = "invalid CIDR address: " + std::string(platform::TrimSpace(range));
    FUZZ_CHECK(walker.error().message() == invalid, Show(range) + ": " + walker.error().message());
    // The check tells a pasted URL apart from any other text, in one line of
    // valid UTF-8 whatever the URL held.
    FUZZ_CHECK(check && (check.message() == invalid ||
                         (check.message().starts_with("invalid target ") && check.message().ends_with(", not a URL") &&
                          platform::ToValidUTF8(check.message()) == check.message())),
               Show(range) + ": " + check.message());
    return 0;
  }
  FUZZ_CHECK(check.ok() == (prefix->bits >= scanner::kMinCIDRPrefix), Show(range) + ": " + check.message());

  const int len = prefix->network.len;
  const int hostBits = prefix->width - prefix->bits;
  FUZZ_CHECK(len * 8 == prefix->width && prefix->bits >= 0 && hostBits >= 0, Show(range));
  std::array<uint8_t, 16> first{}, last{};
  for (int i = 0; i < len; ++i) {
    int keep = std::clamp(prefix->bits - 8 * i, 0, 8);
    uint8_t mask = static_cast<uint8_t>(0xFF00 >> keep);
    first[i] = prefix->network.bytes[i] & mask;
    last[i] = first[i] | static_cast<uint8_t>(~mask);
  }
  FUZZ_CHECK(std::memcmp(first.data(), prefix->network.bytes.data(), len) == 0,
             Show(range) + ": network address has host bits set");

  const uint64_t rangeSize = hostBits >= 64 ? UINT64_MAX : uint64_t{1} << hostBits;
  const uint64_t expected = limit > 0 ? std::min(rangeSize, static_cast<uint64_t>(limit)) : rangeSize;
  FUZZ_CHECK(walker->Count() == expected, Show(range) + " count " + std::to_string(walker->Count()));

  std::array<uint8_t, 16> want = first;
  uint64_t produced = 0;
  bool ended = false;
  std::string previous;
  while (produced <= kMaxSteps) {  // one call past kMaxSteps sees a walk of exactly that many end
    std::optional<std::string> next = walker->Next();
    if (!next) {
      ended = true;
      break;
    }
    auto bytes = addressBytes(*next, len);
    FUZZ_CHECK(bytes.has_value(), Show(range) + " yielded " + Show(*next));
    FUZZ_CHECK(*bytes == want, Show(range) + " yielded " + Show(*next) + " after " + Show(previous));
    FUZZ_CHECK(std::memcmp(bytes->data(), last.data(), len) <= 0, Show(range) + " went past its end: " + *next);
    auto canonical = platform::ParseIP(*next);
    FUZZ_CHECK(canonical && platform::FormatIP(*canonical) == *next, Show(*next) + " is not canonical");
    ++produced;
    previous = *next;
    want = plusOne(want, len);
  }
  if (expected <= kMaxSteps) {
    FUZZ_CHECK(ended && produced == expected,
               Show(range) + " limit " + std::to_string(limit) + " produced " + std::to_string(produced));
    FUZZ_CHECK(!walker->Next(), Show(range) + " walked on after its end");
  } else {
    FUZZ_CHECK(!ended, Show(range) + " ended after " + std::to_string(produced));
  }
  return 0;
}
