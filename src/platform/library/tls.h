// Our layer over OpenSSL: owning handles for its objects, the one TLS client
// context every probe shares, a client handshake over a non-blocking TCP
// connection bounded by a Context and the connection's deadlines, and X.509
// helpers (field extraction and path verification against the system trust
// store). The layers above see certificates only as values (Certificate) and
// verify them with VerifyChain; the OpenSSL handles below serve the platform
// and its tests. The client context and the trust store are built once per
// process and are read-only afterwards, so any number of threads may use them.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/os/socket.h"
#include "platform/library/trust_store.h"

namespace virelle::platform {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};

// Owning handles: each frees its object (dropping one reference) when destroyed.
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Returns a new owning handle to `cert` (taking one more reference).
X509Ptr ShareX509(X509* cert);

// The DER encoding of `cert`, the bytes that identify it exactly; empty when
// it cannot be encoded.
std::string EncodeDER(X509* cert);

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

// The process-wide client context: TLS 1.2 to 1.3, ALPN "h2" then
// "http/1.1", no verification during the handshake, no session cache and no
// tickets, groups as ClientGroupsList(). Built on first use; the caller does
// not own it and must not change it.
SSL_CTX* ClientContext();

// The process-wide trust store, filled on first use from the places
// SystemTrustLocations() names (SSL_CERT_FILE and SSL_CERT_DIR as they are at
// that moment, else the system's well-known bundle files and directories).
// The caller does not own it and must not change it.
X509_STORE* TrustStore();

// Returns true iff the trust store found a trusted certificate in any of its
// places; when false, every chain fails verification. Fills the store on
// first use, like TrustStore().
bool TrustStoreHasCertificates();

// Returns the environment's trust variables that were set but added no
// certificate to the trust store, file first; empty when none was set or
// each added one. Fills the store on first use, like TrustStore().
const std::vector<TrustVariableFault>& TrustStoreFaults();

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
  std::string der;                    // the DER encoding; "" when it cannot be encoded
  // The decoded form the certificate came from, so that verifying a chain
  // just received parses nothing again; null for a certificate built from
  // its bytes alone, which VerifyChain then decodes from `der`.
  std::shared_ptr<const NativeCertificate> native;
};

// The value of `cert` (which stays owned by the caller); an empty value with
// no native form for null.
Certificate CertificateOf(X509* cert);

// Decodes one DER certificate; fails ("certificate does not parse") for bytes
// that are not exactly one certificate.
ErrorOr<Certificate> DecodeCertificate(std::string_view der);

// Verifies `chain` (leaf first, the rest untrusted helpers in any order)
// against TrustStore() at the current time for TLS server authentication, as
// VerifyLeaf does. Returns an error with the verifier's text ("certificate
// has expired", "hostname mismatch", "no certificate" for an empty chain).
Error VerifyChain(const std::vector<Certificate>& chain, std::string_view name);

// The expiry `unixSeconds` as RFC 3339 text in UTC with whole seconds and "Z"
// ("2031-05-06T07:08:09Z").
std::string FormatRFC3339(std::int64_t unixSeconds);

// What a completed client handshake negotiated.
struct TLSState {
  uint16_t version = 0;             // IANA protocol version (kTLS12, kTLS13)
  std::string alpn;                 // selected protocol, empty when none
  uint16_t group = 0;               // IANA group id of the key exchange, 0 when none
  std::vector<Certificate> chain;   // certificates as presented, leaf first
};

// What a client offers in its ClientHello.
enum class TlsOffer {
  // The scanner's own: the groups of ClientGroupsList() with a key share for
  // each, ALPN "h2" then "http/1.1".
  kProbe,
  // Like a current browser: groups X25519MLKEM768, X25519, P-256 and P-384
  // in that order with key shares for the first two (without the hybrid in
  // the library: X25519, P-256, P-384, a key share for X25519), ALPN "h2"
  // then "http/1.1", and a request for a stapled OCSP response.
  kBrowser,
};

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
  bool ocspStapled = false;           // the server stapled an OCSP response
};

// The name of an IANA supported group: "X25519", "X25519MLKEM768", "P-256",
// "P-384", "P-521", "X448", "ffdhe2048" and the other finite-field groups;
// "" for any other.
std::string GroupName(uint16_t group);

// A client TLS connection over a TCP connection it owns: a byte stream whose
// reads and writes end at the TCP connection's deadlines, with what the
// handshake negotiated and what the server presented. Move-only; not safe
// for concurrent use from several threads.
class TlsConn final : public NetConn {
 public:
  // Runs a client handshake for `offer` over `conn`, sending `sni` as the
  // server name unless it is empty or an IP address literal; the wait ends
  // and the errors read as ClientHandshake's. The connection keeps `ctx`:
  // its reads and writes also end when it does (its deadline, a cancel or
  // a wake-up).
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

// Runs a TLS client handshake with ClientContext() over `conn`. It sends
// `sni` as the server name unless it is empty or an IP address literal. The
// wait ends with an error when the context ends ("i/o timeout" wrapping
// ErrDeadlineExceeded(), or "operation was canceled") or when the connection's
// read or write deadline passes ("i/o timeout"). Other failures carry
// OpenSSL's reason ("tlsv1 alert protocol version"), "EOF" or the socket
// error ("connection reset by peer"). The connection stays open and owned by
// the caller; after success a close_notify has been sent best-effort.
ErrorOr<TLSState> ClientHandshake(const Context& ctx, TcpConn& conn, std::string_view sni);

// Maps the group that SSL_get_negotiated_group reports (a NID, or
// TLSEXT_nid_unknown plus the IANA id for groups without a NID) to its IANA
// supported-group id; 0 for none or an unknown NID.
uint16_t GroupIdFromNid(int nid);

// The outcome of a path verification: ok, or the verifier's error text
// ("certificate has expired", "hostname mismatch").
struct VerifyOutcome {
  bool ok = false;
  std::string error;
};

// Verifies `leaf` against TrustStore() with `intermediates` as untrusted
// helpers, at the current time, for TLS server authentication. When `name` is
// not empty the leaf must also be valid for it: an IP address literal is
// matched against IP address names, anything else against DNS names
// (wildcards in the leftmost label only; the subject common name is never
// used as a host name).
VerifyOutcome VerifyLeaf(X509* leaf, const std::vector<X509*>& intermediates, std::string_view name);

// The subject common name as UTF-8 text, untrimmed; the last one when there
// are several; empty when there is none. Bytes that are not valid UTF-8 in a
// string that claims to be become U+FFFD.
std::string SubjectCommonName(X509* cert);
// The issuer's first organisation name, as above; empty when none.
std::string IssuerOrganization(X509* cert);
// The issuer's common name, as above; empty when none.
std::string IssuerCommonName(X509* cert);
// The DNS names of the subject alternative name extension, in order,
// untrimmed, with invalid UTF-8 bytes replaced by U+FFFD.
std::vector<std::string> DNSNames(X509* cert);
// The expiry in seconds since 1970 (UTC); nullopt when it cannot be read.
std::optional<std::int64_t> NotAfterUnix(X509* cert);

// The text of the most specific OpenSSL error on this thread's queue (the
// latest one that is not only a summary of another, such as "record layer
// failure": its reason, "wrong version number"), or `fallback` when the
// queue is empty. Clears the queue.
std::string TakeOpenSSLError(std::string_view fallback);

}  // namespace virelle::platform
