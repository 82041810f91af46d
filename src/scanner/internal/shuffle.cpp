#include "scanner/internal/shuffle.h"

#include <bit>

namespace virelle::scanner {

namespace {

// SplitMix64's finaliser: a fast mixing of 64 bits, good enough to scatter
// indexes.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

IndexPermutation::IndexPermutation(uint64_t size, uint64_t key) : size_(size) {
  const int bits = size <= 2 ? 2 : std::bit_width(size - 1);
  halfBits_ = (bits + 1) / 2;
  halfMask_ = (uint64_t{1} << halfBits_) - 1;
  uint64_t k = key;
  for (uint64_t& roundKey : roundKeys_) roundKey = k = mix(k);
}

uint64_t IndexPermutation::encrypt(uint64_t x) const {
  uint64_t left = x >> halfBits_;
  uint64_t right = x & halfMask_;
  for (uint64_t roundKey : roundKeys_) {
    const uint64_t next = left ^ (mix(right ^ roundKey) & halfMask_);
    left = right;
    right = next;
  }
  return (left << halfBits_) | right;
}

uint64_t IndexPermutation::At(uint64_t i) const {
  // The network permutes a domain of at most four times the size; walking
  // the cycle from i reaches an index inside the range after four steps on
  // average, and always reaches one, since i itself is on the cycle.
  uint64_t x = i;
  do {
    x = encrypt(x);
  } while (x >= size_);
  return x;
}

}  // namespace virelle::scanner
