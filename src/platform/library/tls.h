// Our layer over OpenSSL, as the layers above see it: the client's offers,
// what a handshake negotiated and what the server's side of it looked like,
// a client TLS connection that stays open as a byte stream, and
// certificates as values (Certificate) with a chain verification against the
// system trust store. No OpenSSL type or header appears here: the handles
// and helpers live in library/internal/. The client contexts and the trust
// store are built once per process and are read-only afterwards, so any
// number of threads may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/os/socket.h"

namespace virelle::platform {

// IANA TLS protocol versions.
inline constexpr uint16_t kTLS12 = 0x0303;
inline constexpr uint16_t kTLS13 = 0x0304;

// IANA TLS supported-group identifiers of the groups the client offers.
inline constexpr uint16_t kGroupX25519 = 29;
inline constexpr uint16_t kGroupX25519MLKEM768 = 4588;

// The groups list the shared client context offers, in OpenSSL's syntax:
// "*X25519:*X25519MLKEM768" (both groups, a key share for each) when the
// linked OpenSSL knows the hybrid group (3.5 and later), else "X25519".
const std::string& ClientGroupsList();

// True iff the linked OpenSSL knows X25519MLKEM768, so that both offers
// carry it.
bool HybridGroupAvailable();

// The linked TLS library's name and version, such as "OpenSSL 3.0.17".
std::string TlsLibraryVersion();

// The library's decoded form of a certificate; only the TLS layer knows it.
struct NativeCertificate;

// A certificate as the layers above see it: its fields as text and numbers,
// and its DER bytes, which identify it exactly. Texts are UTF-8, untrimmed,
// with bytes that are not valid UTF-8 replaced by U+FFFD.
struct Certificate {
  std::vector<std::string> dnsNames;  // the subject alternative DNS names, in order
  std::string subject;                // the subject's common name (the last one); "" when none
  std::string issuer;                 // the issuer's first organisation, else its common name; "" when none
  std::optional<std::int64_t> notAfterUnix;  // the expiry in seconds since 1970 (UTC); nullopt when unreadable
  std::optional<std::int64_t> notBeforeUnix;  // the start of validity, likewise
  bool ocspResponder = false;         // the certificate names an OCSP responder (authority information access)
  std::string der;                    // the DER encoding; "" when it cannot be encoded
  // The decoded form the certificate came from, so that verifying a chain
  // just received parses nothing again; null for a certificate built from
  // its bytes alone, which VerifyChain then decodes from `der`.
  std::shared_ptr<const NativeCertificate> native;
};

// Decodes one DER certificate; fails ("certificate does not parse") for bytes
// that are not exactly one certificate.
ErrorOr<Certificate> DecodeCertificate(std::string_view der);

// The signatures on CA certificates that verifications sharing this record
// have found good, each by the exact bytes of the certificate and of the
// issuer it was checked with. A range of a hosting provider presents a few
// intermediates under thousands of leaves; checking each intermediate's
// signature once saves one of a chain's three public-key operations. Leaf
// signatures are not kept, so the record grows with the distinct
// intermediates met, not with the chains. Safe to share between threads.
class VerifiedSignatures {
 public:
  // True iff `subjectDer`'s signature was found good under `issuerDer`.
  bool Holds(std::string_view subjectDer, std::string_view issuerDer) const;
  void Add(std::string_view subjectDer, std::string_view issuerDer);
  // The number of signatures kept.
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> pairs_;
};

// Verifies `chain` (leaf first, the rest untrusted helpers in any order)
// against the process-wide trust store (trust_store.h) at the current time
// for TLS server authentication. When `name` is not empty the leaf must also
// be valid for it: an IP address literal is matched against IP address
// names, anything else against DNS names (wildcards in the leftmost label
// only; the subject common name is never used as a host name). Returns an
// error with the verifier's text ("certificate has expired", "hostname
// mismatch", "no certificate" for an empty chain). With `verified`, CA
// signatures found there are not checked again and those checked are added;
// the outcome is the same with or without it.
Error VerifyChain(const std::vector<Certificate>& chain, std::string_view name,
                  VerifiedSignatures* verified = nullptr);

// What a client offers in its ClientHello. Every offer sends ALPN "h2" then
// "http/1.1".
enum class TlsOffer {
  // The scanner's own: the groups of ClientGroupsList() with a key share for
  // each, and the library's own other extensions.
  kProbe,
  // Like the current release of a browser, in what changes the server's
  // answer: its groups in its order with its key shares, its
  // signature algorithms, a request for a stapled OCSP response and for
  // certificate timestamps, and of its certificate compression algorithms
  // those the library has (none where it has none of them). Without the
  // hybrid in the library the groups are the browser's without it.
  //   chrome:  X25519MLKEM768, X25519 (shares), P-256, P-384; brotli
  //   firefox: X25519MLKEM768, X25519, P-256 (shares), P-384, P-521,
  //            ffdhe2048, ffdhe3072; zlib, brotli, zstd
  //   safari:  X25519MLKEM768, X25519 (shares), P-256, P-384, P-521; zlib
  kChrome,
  kFirefox,
  kSafari,
};

// The browser offers, in the order a usage text lists them.
inline constexpr TlsOffer kBrowserOffers[] = {TlsOffer::kChrome, TlsOffer::kFirefox, TlsOffer::kSafari};

// The offer's name: "chrome", "firefox", "safari"; "probe" for the scanner's own.
std::string_view OfferName(TlsOffer offer);

// The browser offer named `name` ("chrome"), if there is one.
std::optional<TlsOffer> BrowserOfferNamed(std::string_view name);

// The groups `offer` sends, as text for a message: "X25519MLKEM768, X25519,
// P-256 and P-384".
std::string OfferedGroupsText(TlsOffer offer);

// Builds the shared context of `offer` now, if no handshake has yet, so that
// a handshake that is timed does not pay for it.
void PrepareOffer(TlsOffer offer);

// Facts about the server's side of a handshake, which every client
// connection records as the records pass (only their headers and the
// handshake messages are looked at).
struct HandshakeFacts {
  std::size_t largestRecord = 0;      // the largest length field of the server's records up to its Finished
  std::size_t serverFlightBytes = 0;  // the bytes of those records, headers included
  bool helloRetry = false;            // the server sent a HelloRetryRequest
  std::string group;                  // the negotiated group (GroupName); "" unknown
  bool ocspStapled = false;           // the server stapled bytes that are one OCSP response
  // The length of the server's Certificate message (uncompressed: the length
  // field of the message itself, or the length a compressed one gives);
  // nullopt when none came.
  std::optional<std::size_t> certificateBytes;
  // The lengths of the NewSessionTicket messages the server sent after its
  // Finished (each message's own length field), in order, as far as the
  // connection has read; the first 32 of them.
  std::vector<std::size_t> tickets;
};

// The name of an IANA supported group: "X25519", "X25519MLKEM768", "P-256",
// "P-384", "P-521", "X448", "ffdhe2048" and the other finite-field groups;
// "" for any other.
std::string GroupName(uint16_t group);

// The error a handshake wraps when the server answered the ClientHello with
// an alert that refuses it as a whole (handshake_failure, access_denied,
// internal_error, unrecognized_name), as servers do to a hello that lacks
// the name they serve; an alert about versions or a malformed hello is not
// one. The message stays OpenSSL's. Created before main; compare with Is().
const Error& ErrHelloRefused();

// A client TLS connection over a TCP connection it owns: a byte stream whose
// reads and writes end at the TCP connection's deadlines, with what the
// handshake negotiated and what the server presented. Move-only; not safe
// for concurrent use from several threads.
class TlsConn final : public NetConn {
 public:
  // Runs a client handshake for `offer` over `conn`, sending `sni` as the
  // server name unless it is empty or an IP address literal. The wait ends
  // with an error when the context ends ("i/o timeout" wrapping
  // ErrDeadlineExceeded(), or "operation was canceled") or when the
  // connection's read or write deadline passes ("i/o timeout"); every read
  // and write inside the TLS library is bounded alike. Other failures carry
  // OpenSSL's reason ("tlsv1 alert protocol version"), "EOF" or the socket
  // error ("connection reset by peer"). The connection keeps `ctx`: its
  // reads and writes also end when it does (its deadline, a cancel or a
  // wake-up).
  static ErrorOr<TlsConn> Handshake(const Context& ctx, TcpConn conn, std::string_view sni,
                                    TlsOffer offer = TlsOffer::kProbe);

  TlsConn(TlsConn&&) noexcept;
  TlsConn& operator=(TlsConn&&) noexcept;
  ~TlsConn() override;

  uint16_t version() const;  // IANA protocol version (kTLS12, kTLS13)
  std::string alpn() const;  // the selected protocol, empty when none
  uint16_t group() const;    // IANA group id of the key exchange, 0 when none
  // The certificates the server presented, leaf first.
  std::vector<Certificate> PeerChain() const;
  // What the server's handshake looked like.
  platform::HandshakeFacts HandshakeFacts() const;

  // The TCP connection, for its deadlines.
  TcpConn& tcp();

  // Reads decrypted bytes, up to `size`, waiting for at least one until the
  // read deadline or the end of the handshake's context; ErrEndOfFile()
  // after the server's close_notify or a close.
  ReadResult Read(char* buffer, size_t size) override;
  // Sends all of `data` unless the write deadline passes, the handshake's
  // context ends or an error occurs.
  WriteResult Write(std::string_view data) override;
  // Sends a close_notify (best effort) and closes the TCP connection.
  Error Close();

  std::optional<TcpAddr> LocalAddr() const override;
  std::optional<TcpAddr> RemoteAddr() const override;

  struct State;

 private:
  explicit TlsConn(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace virelle::platform
