#include <openssl/err.h>
#include <openssl/ocsp.h>

#include <memory>
#include <span>
#include <string>

#include "platform/base/ip.h"
#include "platform/library/internal/client_context.h"
#include "platform/library/internal/handshake_recorder.h"
#include "platform/library/internal/openssl.h"
#include "platform/library/internal/socket_bio.h"
#include "platform/library/internal/x509.h"
#include "platform/library/tls.h"
#include "platform/os/internal/socket.h"

namespace virelle::platform {

namespace {

// The error of a handshake, read or write that stopped for a reason other
// than waiting. A peer that resets or closes is named by the socket's own
// condition, which says more than OpenSSL's generic protocol error.
Error connectionFailure(const internal::SocketBioState& bio) {
  if (!bio.stopped.ok()) {
    ERR_clear_error();
    return bio.stopped;
  }
  const unsigned long code = internal::TakeMostSpecificError();
  if (bio.lastError != 0 && !internal::WouldBlock(bio.lastError)) {
    return Error::New(internal::SocketErrorText(bio.lastError));
  }
  if (code == 0 || (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
    return ErrEndOfFile();
  }
  return Error::New(internal::OpenSSLErrorText(code));
}

static_assert(SSL3_RT_HEADER == internal::kContentRecordHeader && SSL3_RT_ALERT == internal::kContentAlert &&
              SSL3_RT_HANDSHAKE == internal::kContentHandshake &&
              SSL3_RT_CHANGE_CIPHER_SPEC == internal::kContentChangeCipherSpec &&
              SSL3_RT_INNER_CONTENT_TYPE == internal::kContentInnerType);

void recordMessage(int writeP, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
  static_cast<internal::HandshakeRecorder*>(arg)->Observe(
      writeP != 0, contentType, std::span<const uint8_t>(static_cast<const uint8_t*>(buf), len));
}

// A client connection's OpenSSL half. The recorder is declared before the
// SSL object, which reports to it until it is freed.
struct ClientSession {
  internal::HandshakeRecorder recorder;
  SslPtr ssl;
  internal::SocketBioState* bio = nullptr;  // owned by ssl
};

// A handshake_failure alert in answer to the ClientHello says little by
// itself ("sslv3 alert handshake failure"); it nearly always means that the
// server found no group or cipher it accepts in the offer, so the error
// names what was offered. Other failures keep their text.
Error explainFailure(const Error& failure, const internal::HandshakeRecorder& recorder, TlsOffer offer) {
  if (recorder.alertBeforeServerHello() != internal::kAlertHandshakeFailure) return failure;
  return Errorf("%w (the server accepts none of the offered groups %s, or no offered cipher)", failure,
                OfferedGroupsText(offer));
}

// Runs the handshake of a new session for `offer` over `conn`.
Error runHandshake(const Context& ctx, TcpConn& conn, std::string_view sni, TlsOffer offer, ClientSession& session) {
  if (!conn.valid()) return Error::New("use of closed network connection");
  const internal::NativeSocket socket = internal::SocketOf(conn);
  session.ssl.reset(SSL_new(internal::OfferContext(offer)));
  BioPtr bio = internal::NewSocketBIO(socket);
  if (!session.ssl || !bio) return Error::New(TakeOpenSSLError("out of memory"));
  SSL* ssl = session.ssl.get();
  session.bio = internal::SocketBioStateOf(bio.get());
  session.bio->ctx = &ctx;
  session.bio->conn = &conn;
  // One BIO serves both directions; SSL_set_bio then takes a single reference.
  SSL_set_bio(ssl, bio.get(), bio.get());
  bio.release();
  SSL_set_msg_callback(ssl, recordMessage);
  SSL_set_msg_callback_arg(ssl, &session.recorder);
  SSL_set_connect_state(ssl);
  if (!sni.empty() && !ParseIP(sni)) {
    std::string name(sni);
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      return Error::New(TakeOpenSSLError("invalid server name"));
    }
  }

  for (;;) {
    if (Error e = ctx.err()) return ContextWaitError(e);
    ERR_clear_error();
    session.bio->lastError = 0;
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) return Error();
    switch (SSL_get_error(ssl, rc)) {
      case SSL_ERROR_WANT_READ:
        if (Error e = internal::WaitSocket(socket, internal::Direction::kRead, ctx, conn.readDeadline())) return e;
        continue;
      case SSL_ERROR_WANT_WRITE:
        if (Error e = internal::WaitSocket(socket, internal::Direction::kWrite, ctx, conn.writeDeadline())) return e;
        continue;
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return ErrEndOfFile();
      default:
        return explainFailure(connectionFailure(*session.bio), session.recorder, offer);
    }
  }
}

std::string selectedAlpn(const SSL* ssl) {
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  return alpn != nullptr ? std::string(reinterpret_cast<const char*>(alpn), alpnLen) : std::string();
}

uint16_t negotiatedGroup(SSL* ssl) { return internal::GroupIdFromNid(SSL_get_negotiated_group(ssl)); }

std::vector<Certificate> peerChain(const SSL* ssl) {
  std::vector<Certificate> chain;
  if (STACK_OF(X509)* certs = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(certs); ++i) chain.push_back(internal::CertificateOf(sk_X509_value(certs, i)));
  }
  return chain;
}

// True iff the server stapled bytes that are exactly one OCSP response
// (RFC 6960); whatever else a server staples tells a browser nothing.
bool stapledOcspParses(SSL* ssl) {
  const unsigned char* bytes = nullptr;
  const long size = SSL_get_tlsext_status_ocsp_resp(ssl, &bytes);
  if (size <= 0 || bytes == nullptr) return false;
  const unsigned char* in = bytes;
  std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> response(d2i_OCSP_RESPONSE(nullptr, &in, size),
                                                                         &OCSP_RESPONSE_free);
  ERR_clear_error();
  return response != nullptr && in == bytes + size;
}


}  // namespace

struct TlsConn::State {
  TcpConn tcp;  // outlives the session, which writes to it when it closes
  // The handshake's context: reads and writes end with it too, so a Ctrl-C
  // reaches a connection that has gone quiet after its handshake. The
  // session's BIO looks at it, so it outlives the session as well.
  Context ctx = Context::Background();
  ClientSession session;
};

TlsConn::TlsConn(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsConn::TlsConn(TlsConn&&) noexcept = default;
TlsConn& TlsConn::operator=(TlsConn&&) noexcept = default;
TlsConn::~TlsConn() = default;

ErrorOr<TlsConn> TlsConn::Handshake(const Context& ctx, TcpConn conn, std::string_view sni, TlsOffer offer) {
  auto state = std::make_unique<State>();
  state->tcp = std::move(conn);
  state->ctx = ctx;
  // The session's BIO keeps pointers to the state's context and connection,
  // which the heap keeps in place as the TlsConn moves.
  if (Error e = runHandshake(state->ctx, state->tcp, sni, offer, state->session)) return e;
  return TlsConn(std::move(state));
}

uint16_t TlsConn::version() const { return static_cast<uint16_t>(SSL_version(state_->session.ssl.get())); }

std::string TlsConn::alpn() const { return selectedAlpn(state_->session.ssl.get()); }

uint16_t TlsConn::group() const { return negotiatedGroup(state_->session.ssl.get()); }

std::vector<Certificate> TlsConn::PeerChain() const { return peerChain(state_->session.ssl.get()); }

HandshakeFacts TlsConn::HandshakeFacts() const {
  SSL* ssl = state_->session.ssl.get();
  const internal::HandshakeRecorder& recorder = state_->session.recorder;
  platform::HandshakeFacts facts;
  facts.largestRecord = recorder.largestRecord();
  facts.serverFlightBytes = recorder.serverFlightBytes();
  facts.helloRetry = recorder.helloRetry();
  facts.group = GroupName(negotiatedGroup(ssl));
  facts.ocspStapled = stapledOcspParses(ssl);
  facts.certificateBytes = recorder.certificateBytes();
  facts.tickets = recorder.tickets();
  return facts;
}

TcpConn& TlsConn::tcp() { return state_->tcp; }

ReadResult TlsConn::Read(char* buffer, size_t size) {
  if (!state_->session.ssl || !state_->tcp.valid()) return {0, Error::New("use of closed network connection")};
  SSL* ssl = state_->session.ssl.get();
  const internal::NativeSocket socket = internal::SocketOf(state_->tcp);
  for (;;) {
    ERR_clear_error();
    state_->session.bio->lastError = 0;
    size_t n = 0;
    int rc = SSL_read_ex(ssl, buffer, size, &n);
    if (rc == 1) return {n, Error()};
    switch (SSL_get_error(ssl, rc)) {
      case SSL_ERROR_WANT_READ:
        if (Error e = internal::WaitSocket(socket, internal::Direction::kRead, state_->ctx,
                                           state_->tcp.readDeadline())) {
          return {0, e};
        }
        continue;
      case SSL_ERROR_WANT_WRITE:
        if (Error e = internal::WaitSocket(socket, internal::Direction::kWrite, state_->ctx,
                                           state_->tcp.readDeadline())) {
          return {0, e};
        }
        continue;
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return {0, ErrEndOfFile()};
      default:
        return {0, connectionFailure(*state_->session.bio)};
    }
  }
}

WriteResult TlsConn::Write(std::string_view data) {
  if (!state_->session.ssl || !state_->tcp.valid()) return {0, Error::New("use of closed network connection")};
  SSL* ssl = state_->session.ssl.get();
  const internal::NativeSocket socket = internal::SocketOf(state_->tcp);
  size_t sent = 0;
  while (sent < data.size()) {
    ERR_clear_error();
    state_->session.bio->lastError = 0;
    size_t n = 0;
    int rc = SSL_write_ex(ssl, data.data() + sent, data.size() - sent, &n);
    if (rc == 1) {
      sent += n;
      continue;
    }
    const int reason = SSL_get_error(ssl, rc);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      const auto direction = reason == SSL_ERROR_WANT_READ ? internal::Direction::kRead : internal::Direction::kWrite;
      if (Error e = internal::WaitSocket(socket, direction, state_->ctx, state_->tcp.writeDeadline())) {
        return {sent, e};
      }
      continue;
    }
    return {sent, connectionFailure(*state_->session.bio)};
  }
  return {sent, Error()};
}

namespace {

// A socket closed with bytes of its peer's still unread ends in a reset
// rather than the ordinary FIN, and servers send some without being asked:
// session tickets, HTTP/2 settings, their own close_notify. What has already
// arrived is taken and dropped, at most this much, so that a peer that sends
// without end cannot hold the close; nothing is waited for.
constexpr size_t kUnreadDiscardLimit = size_t{64} << 10;

void discardArrived(internal::NativeSocket socket) {
  char buffer[8192];
  for (size_t taken = 0; taken < kUnreadDiscardLimit;) {
    const internal::SocketIO got = internal::ReceiveSome(socket, buffer, sizeof buffer);
    if (got.n <= 0) return;  // nothing more there yet, the peer's FIN, or an error
    taken += static_cast<size_t>(got.n);
  }
}

}  // namespace

Error TlsConn::Close() {
  if (state_->session.ssl && state_->tcp.valid()) {
    SSL_shutdown(state_->session.ssl.get());
    ERR_clear_error();
    discardArrived(internal::SocketOf(state_->tcp));
  }
  return state_->tcp.Close();
}

std::optional<TcpAddr> TlsConn::LocalAddr() const { return state_->tcp.LocalAddr(); }

std::optional<TcpAddr> TlsConn::RemoteAddr() const { return state_->tcp.RemoteAddr(); }

}  // namespace virelle::platform
