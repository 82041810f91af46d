// A block of IPv4 addresses that one family of tests owns in the test
// namespace. The blocks themselves are constants of support/testnet.h, made
// from tests/testnet.txt; a test names its addresses through them
// (testnet::kProbe.At(3)) rather than as literals, so which test serves where
// is written once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace virelle::testnet {

class Block {
 public:
  // The block of `prefix` bits that starts at `first` (host byte order).
  constexpr Block(std::uint32_t first, int prefix) : first_(first), prefix_(prefix) {}

  // Returns the address `offset` past the block's first one:
  // kProbe.At(3) == "127.30.0.3". Aborts when that is outside the block.
  std::string At(std::uint32_t offset) const { return Text(checked(offset)); }

  // Returns the address `high * 256 + low` past the first one, for blocks
  // larger than a /24: kBatch.At(1, 2) == "127.40.1.2".
  std::string At(std::uint32_t high, std::uint32_t low) const {
    if (low > 255) fail("the low byte " + std::to_string(low) + " is not a byte");
    return At(high * 256 + low);
  }

  // Returns the block as CIDR text: "127.30.0.0/24".
  std::string Cidr() const { return Text(first_) + "/" + std::to_string(prefix_); }

 private:
  std::uint32_t size() const { return prefix_ == 0 ? 0 : std::uint32_t{1} << (32 - prefix_); }

  std::uint32_t checked(std::uint32_t offset) const {
    if (prefix_ != 0 && offset >= size()) fail("offset " + std::to_string(offset) + " is outside the block");
    return first_ + offset;
  }

  // A test asking for an address its block does not have is a mistake in the
  // test: stop it where it is.
  [[noreturn]] void fail(const std::string& why) const {
    std::fprintf(stderr, "testnet: %s %s (tests/testnet.txt)\n", Cidr().c_str(), why.c_str());
    std::abort();
  }

  static std::string Text(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
  }

  std::uint32_t first_;
  int prefix_;
};

}  // namespace virelle::testnet
