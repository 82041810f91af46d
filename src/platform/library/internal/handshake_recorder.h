// Reads the server's side of a TLS handshake from what OpenSSL's message
// callback shows: the header of every record (so the sizes on the wire, which
// TLS 1.3 otherwise hides inside encrypted records), the handshake messages
// and the alerts. It parses bytes that come from the server, so it trusts no
// length and is fuzzed (fuzz/fuzz_handshake_recorder.cpp). Knows no OpenSSL
// type: the callback's content types are mirrored below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace virelle::platform::internal {

// The content types the message callback reports: the TLS record types
// (RFC 8446, 5.1) and OpenSSL's pseudo types for a record's 5-byte header and
// a TLS 1.3 record's inner type.
inline constexpr int kContentChangeCipherSpec = 20;
inline constexpr int kContentAlert = 21;
inline constexpr int kContentHandshake = 22;
inline constexpr int kContentRecordHeader = 0x100;
inline constexpr int kContentInnerType = 0x101;

// The alert a server sends when it finds nothing acceptable in the offer.
inline constexpr int kAlertHandshakeFailure = 40;

class HandshakeRecorder {
 public:
  // Takes one callback: `sent` for what this side wrote, `contentType` as
  // the callback names it, `bytes` what it shows.
  void Observe(bool sent, int contentType, std::span<const std::uint8_t> bytes);

  // The largest length field of the server's records up to the one that
  // carried its Finished, and their bytes with headers: a HelloRetryRequest
  // and, in TLS 1.2, the ChangeCipherSpec and Finished after the client's
  // reply included.
  std::size_t largestRecord() const { return largestRecord_; }
  std::size_t serverFlightBytes() const { return serverFlightBytes_; }
  // True iff the server sent a HelloRetryRequest.
  bool helloRetry() const { return helloRetry_; }
  // The description of the alert that the server answered the ClientHello
  // with, before any handshake message of its own; -1 when there was none.
  int alertBeforeServerHello() const { return alertBeforeServerHello_; }
  // The length of the server's Certificate message as its own length field
  // gives it, and for a compressed one (RFC 8879) the length it has
  // uncompressed; nullopt before one came.
  std::optional<std::size_t> certificateBytes() const { return certificateBytes_; }
  // The lengths of the NewSessionTicket messages that came after the
  // server's Finished, in order; the first kMaxTickets of them.
  const std::vector<std::size_t>& tickets() const { return tickets_; }

  // How many ticket lengths are kept: a server that sends tickets without
  // end gets no more memory than this.
  static constexpr std::size_t kMaxTickets = 32;

 private:
  bool serverSpoke_ = false;     // a handshake message came from the server
  bool serverFinished_ = false;  // its Finished came; records after it are not counted
  bool helloRetry_ = false;
  int alertBeforeServerHello_ = -1;
  std::size_t largestRecord_ = 0;
  std::size_t serverFlightBytes_ = 0;
  std::optional<std::size_t> certificateBytes_;
  std::vector<std::size_t> tickets_;
};

}  // namespace virelle::platform::internal
