/*
 * Gathers facts about the server's side of a TLS handshake from the records and messages passed to
 * Observe one at a time. Until the server's Finished it sums record sizes and notes the
 * certificate's size, a retry request and an early alert. Finished switches it for good to
 * collecting session ticket sizes, so messages must arrive in wire order.
 */
#include "platform/library/internal/handshake_recorder.h"

#include <algorithm>
#include <array>

namespace virelle::platform::internal {

namespace {

constexpr std::uint8_t kServerHello = 2;
constexpr std::uint8_t kNewSessionTicket = 4;
constexpr std::uint8_t kCertificate = 11;
constexpr std::uint8_t kFinished = 20;
constexpr std::uint8_t kCompressedCertificate = 25;

// A handshake message's header: type (1), length (3).
constexpr std::size_t kHeaderSize = 4;

// Big-endian: bytes 00 0B B8 give 3000. Callers check first that at + 3 bytes exist.
std::size_t uint24At(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::size_t>(bytes[at]) << 16 | static_cast<std::size_t>(bytes[at + 1]) << 8 | bytes[at + 2];
}

// The random of a ServerHello that is a HelloRetryRequest: SHA-256 of
// "HelloRetryRequest" (RFC 8446, 4.1.3).
constexpr std::array<std::uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Where the random starts in a ServerHello message: type (1), length (3),
// legacy version (2).
constexpr std::size_t kRandomOffset = 6;

}  // namespace

void HandshakeRecorder::Observe(bool sent, int contentType, std::span<const std::uint8_t> bytes) {
  if (sent) return;
  if (serverFinished_) {
    // After the handshake only the session tickets count.
    if (contentType == kContentHandshake && bytes.size() >= kHeaderSize && bytes[0] == kNewSessionTicket &&
        tickets_.size() < kMaxTickets) {
      tickets_.push_back(uint24At(bytes, 1));
    }
    return;
  }
  switch (contentType) {
    case kContentRecordHeader: {
      // type (1), legacy version (2), length (2)
      if (bytes.size() < 5) return;
      const std::size_t length = static_cast<std::size_t>(bytes[3]) << 8 | bytes[4];
      largestRecord_ = std::max(largestRecord_, length);
      // The length excludes the 5-byte header, so a record with length bytes 40 00 adds 5 + 16384
      // = 16389.
      serverFlightBytes_ += 5 + length;
      return;
    }
    case kContentHandshake: {
      if (bytes.empty()) return;
      serverSpoke_ = true;
      if (bytes[0] == kFinished) {
        serverFinished_ = true;
      } else if (bytes[0] == kCertificate && bytes.size() >= kHeaderSize) {
        certificateBytes_ = uint24At(bytes, 1);
      } else if (bytes[0] == kCompressedCertificate && bytes.size() >= kHeaderSize + 5) {
        // algorithm (2), uncompressed_length (3)
        certificateBytes_ = uint24At(bytes, kHeaderSize + 2);
      } else if (bytes[0] == kServerHello && bytes.size() >= kRandomOffset + kHelloRetryRandom.size() &&
                 std::equal(kHelloRetryRandom.begin(), kHelloRetryRandom.end(), bytes.begin() + kRandomOffset)) {
        helloRetry_ = true;
      }
      return;
    }
    case kContentAlert:
      // level (1), description (1)
      if (!serverSpoke_ && alertBeforeServerHello_ < 0 && bytes.size() >= 2) alertBeforeServerHello_ = bytes[1];
      return;
    default:
      return;
  }
}

}  // namespace virelle::platform::internal
