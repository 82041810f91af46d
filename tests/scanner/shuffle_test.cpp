// The order range addresses are visited in: a permutation, different per key.
#include "scanner/internal/shuffle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace virelle::scanner {
namespace {

TEST(IndexPermutation, VisitsEveryIndexOnce) {
  for (uint64_t size : {1u, 2u, 3u, 7u, 16u, 17u, 255u, 256u, 1000u, 4097u}) {
    for (uint64_t key : {0u, 1u, 12345u}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << " key " << key);
      IndexPermutation order(size, key);
      std::vector<bool> seen(size);
      for (uint64_t i = 0; i < size; ++i) {
        const uint64_t at = order.At(i);
        ASSERT_LT(at, size);
        ASSERT_FALSE(seen[at]) << at << " twice";
        seen[at] = true;
      }
    }
  }
}

// No run of neighbours: in a /24 walked in this order, few steps go to the
// next address, and two keys give two orders.
TEST(IndexPermutation, ScattersNeighboursAndDependsOnTheKey) {
  IndexPermutation a(256, 1), b(256, 2);
  int nextAddress = 0, same = 0;
  for (uint64_t i = 0; i < 256; ++i) {
    if (i > 0 && a.At(i) == a.At(i - 1) + 1) ++nextAddress;
    if (a.At(i) == b.At(i)) ++same;
  }
  EXPECT_LT(nextAddress, 16);
  EXPECT_LT(same, 32);
}

TEST(IndexPermutation, HugeSpacesNeedNoMemory) {
  IndexPermutation order(uint64_t{1} << 62, 99);
  EXPECT_LT(order.At((uint64_t{1} << 62) - 1), uint64_t{1} << 62);
}

}  // namespace
}  // namespace virelle::scanner
