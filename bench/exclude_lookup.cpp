// The cost of the -exclude list: builds a set of 100,000 random blocks (/16
// to /32 in IPv4 and /32 to /128 in IPv6, a fifth of them IPv6), then looks
// up a million random addresses, and prints the time per lookup, the merged
// intervals and the memory they take. Build and run: see bench/README.md.
#include <ctime>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "netsafe/address_set.h"
#include "platform/base/ip.h"

int main() {
  using namespace virelle;
  std::mt19937_64 random(2026);
  constexpr int kBlocks = 100000;
  constexpr int kLookups = 1000000;

  netsafe::AddressSet set;
  const std::clock_t buildStart = std::clock();
  for (int i = 0; i < kBlocks; ++i) {
    const uint64_t r = random();
    std::string entry;
    if (i % 5 == 4) {
      char text[64];
      std::snprintf(text, sizeof text, "2001:db8:%x:%x::%x/%d", static_cast<unsigned>(r & 0xffff),
                    static_cast<unsigned>((r >> 16) & 0xffff), static_cast<unsigned>((r >> 32) & 0xffff),
                    static_cast<int>(48 + (r >> 48) % 81));
      entry = text;
    } else {
      char text[32];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u/%u", static_cast<unsigned>(r & 0xff),
                    static_cast<unsigned>((r >> 8) & 0xff), static_cast<unsigned>((r >> 16) & 0xff),
                    static_cast<unsigned>((r >> 24) & 0xff), static_cast<unsigned>(16 + (r >> 32) % 17));
      entry = text;
    }
    if (set.Add(entry)) {
      std::fprintf(stderr, "bad entry %s\n", entry.c_str());
      return 1;
    }
  }
  set.Seal();
  const double buildMs = static_cast<double>(std::clock() - buildStart) * 1e3 / CLOCKS_PER_SEC;

  std::vector<platform::IPAddr> addrs(kLookups);
  for (platform::IPAddr& a : addrs) {
    const uint64_t r = random();
    a.len = r % 5 == 4 ? 16 : 4;
    for (int b = 0; b < a.len; ++b) a.bytes[b] = static_cast<uint8_t>(random());
    if (a.len == 16) {
      a.bytes[0] = 0x20, a.bytes[1] = 0x01, a.bytes[2] = 0x0d, a.bytes[3] = 0xb8;
    }
  }
  size_t hits = 0;
  // CPU time, not wall time: on a shared machine the wall clock also counts
  // the time other processes ran.
  const std::clock_t start = std::clock();
  for (const platform::IPAddr& a : addrs) hits += set.Contains(a);
  const double ns = static_cast<double>(std::clock() - start) * 1e9 / CLOCKS_PER_SEC;
  std::printf("blocks %d, merged intervals %zu, interval memory %.2f MB, build %.0f ms, "
              "lookup %.0f ns of CPU per address (%zu of %d in the set)\n",
              kBlocks, set.Intervals(), static_cast<double>(set.Intervals()) * 32 / 1e6, buildMs, ns / kLookups, hits,
              kLookups);
  return 0;
}
