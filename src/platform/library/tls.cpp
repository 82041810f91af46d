#include "platform/library/tls.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/os/internal/socket.h"
#include "platform/library/internal/socket_bio.h"
#include "platform/base/io.h"
#include "platform/base/ip.h"
#include "platform/os/socket.h"
#include "platform/base/text.h"
#include "platform/library/internal/handshake_recorder.h"
#include "platform/library/trust_store.h"

namespace virelle::platform {

namespace {

// A failure while building a process-wide constant leaves nothing sensible to
// run with, so it ends the process like any other start-up failure.
[[noreturn]] void startupFailure(const char* what) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, TakeOpenSSLError("out of memory").c_str());
  std::abort();
}

// Everything OpenSSL does here is set up in code. Its configuration file
// could load providers or engines from disk (dlopen, which a static build
// cannot do safely) and change what the probe offers, so it is never read.
// This runs before any other OpenSSL call of the process-wide objects, and
// OpenSSL then keeps its configuration step done for good.
void initOpenSSL() {
  static const bool kDone = [] {
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) startupFailure("OpenSSL initialisation");
    return true;
  }();
  (void)kDone;
}

// ---- The socket BIO ---------------------------------------------------------
//
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the
// peer has gone away; a library must not change the process's signal
// disposition, so this BIO sends through the platform's SendSome, which never
// raises a signal. It also keeps the system's error code of the last failed
// call, which SSL_get_error's SSL_ERROR_SYSCALL leaves to the caller to find.

//
// OpenSSL's own loops go on reading as long as the socket has data: a server
// that answers with an endless stream of records it may send (HelloRequests
// before the ServerHello, NewSessionTickets after the handshake) would keep
// one call inside OpenSSL for ever, and the deadline and the context, looked
// at only when a call wants to wait, would never be seen. So a client's BIO
// also knows its bounds and fails every read and write once one has ended;
// the call then returns, and the error it reports is that bound's.

struct SocketBioState {
  internal::NativeSocket socket = internal::kNoSocket;
  int lastError = 0;  // the system's code for the last failed call
  bool eof = false;
  // The bounds of a client connection: its context, and the connection whose
  // read and write deadlines apply. Both outlive the BIO; null for a BIO
  // without bounds (the tests' servers).
  const Context* ctx = nullptr;
  const TcpConn* conn = nullptr;
  Error stopped;  // the bound that ended the last read or write
};

SocketBioState* bioState(BIO* bio) { return static_cast<SocketBioState*>(BIO_get_data(bio)); }

// Whether the state's bounds still allow a read or a write; records the
// bound that has ended in `stopped`.
bool withinBounds(SocketBioState* st, internal::Direction direction) {
  if (st->ctx != nullptr) {
    if (Error e = st->ctx->err()) {
      st->stopped = ContextWaitError(e);
      return false;
    }
  }
  if (st->conn != nullptr &&
      internal::DeadlinePassed(direction == internal::Direction::kRead ? st->conn->readDeadline()
                                                                       : st->conn->writeDeadline())) {
    st->stopped = ErrIOTimeout();
    return false;
  }
  return true;
}

int socketBioWrite(BIO* bio, const char* data, int len) {
  SocketBioState* st = bioState(bio);
  BIO_clear_retry_flags(bio);
  if (!withinBounds(st, internal::Direction::kWrite)) return -1;
  const internal::SocketIO r = internal::SendSome(st->socket, data, static_cast<size_t>(len));
  if (r.n < 0) {
    st->lastError = r.err;
    if (internal::WouldBlock(r.err)) BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(r.n);
}

int socketBioRead(BIO* bio, char* out, int len) {
  SocketBioState* st = bioState(bio);
  BIO_clear_retry_flags(bio);
  if (out == nullptr || len <= 0) return 0;
  if (!withinBounds(st, internal::Direction::kRead)) return -1;
  const internal::SocketIO r = internal::ReceiveSome(st->socket, out, static_cast<size_t>(len));
  if (r.n < 0) {
    st->lastError = r.err;
    if (internal::WouldBlock(r.err)) BIO_set_retry_read(bio);
    return -1;
  }
  if (r.n == 0) st->eof = true;
  return static_cast<int>(r.n);
}

int socketBioPuts(BIO* bio, const char* text) {
  return socketBioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long socketBioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return bioState(bio)->eof ? 1 : 0;
    case BIO_C_GET_FD:
      return static_cast<long>(bioState(bio)->socket);
    default:
      return 0;
  }
}

int socketBioCreate(BIO* bio) {
  BIO_set_data(bio, new SocketBioState());
  return 1;
}

int socketBioDestroy(BIO* bio) {
  delete bioState(bio);
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

const BIO_METHOD* socketBioMethod() {
  static const BIO_METHOD* const kMethod = [] {
    initOpenSSL();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "virelle socket");
    if (m == nullptr || !BIO_meth_set_write(m, socketBioWrite) || !BIO_meth_set_read(m, socketBioRead) ||
        !BIO_meth_set_puts(m, socketBioPuts) || !BIO_meth_set_ctrl(m, socketBioCtrl) ||
        !BIO_meth_set_create(m, socketBioCreate) || !BIO_meth_set_destroy(m, socketBioDestroy)) {
      startupFailure("socket BIO method");
    }
    return m;
  }();
  return kMethod;
}

// ---- Process-wide client context and trust store ---------------------------

// The hybrid post-quantum group is offered when this OpenSSL has it; which
// list took is recorded so callers (and tests) can tell. "*" asks for a key
// share (OpenSSL 3.5's syntax): servers that prefer the hybrid, as OpenSSL
// 3.5 does by default, would otherwise answer an X25519 share alone with a
// HelloRetryRequest and cost a round trip. The order stays X25519 first.
constexpr const char* kGroupsWithHybrid = "*X25519:*X25519MLKEM768";
constexpr const char* kGroupsClassic = "X25519";
// What current browsers offer, the hybrid first.
constexpr const char* kBrowserGroupsWithHybrid = "*X25519MLKEM768:*X25519:P-256:P-384";
constexpr const char* kBrowserGroupsClassic = "X25519:P-256:P-384";

struct ClientSetup {
  SslCtxPtr ctx;
  std::string groups;
};

ClientSetup makeClientSetup(const char* groupsWithHybrid, const char* groupsClassic, bool requestStatus) {
  initOpenSSL();
  ClientSetup setup;
  setup.ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = setup.ctx.get();
  if (ctx == nullptr) startupFailure("TLS client context");
  // ALPN wire format: each protocol prefixed by its length.
  static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) ||
      SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1) != 0) {
    startupFailure("TLS client settings");
  }
  // The probe verifies the chain itself after the handshake, so a server with
  // a bad certificate still reports what it negotiated.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Every probe is a first contact: no resumption from earlier connections.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // Thousands of probes can wait at once for slow servers; a connection
  // holds its record buffers only while it has data in them.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // A read returns after each record that carries no application data (a
  // session ticket), so the loop around it, which knows the deadline and
  // the context, decides whether to go on.
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  // Without a status callback, whatever the server staples is accepted and
  // kept for HandshakeFacts.
  if (requestStatus && SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp) != 1) {
    startupFailure("TLS status request");
  }
  if (SSL_CTX_set1_groups_list(ctx, groupsWithHybrid) == 1) {
    setup.groups = groupsWithHybrid;
  } else {
    ERR_clear_error();
    if (SSL_CTX_set1_groups_list(ctx, groupsClassic) != 1) startupFailure("TLS client groups");
    setup.groups = groupsClassic;
  }
  return setup;
}

const ClientSetup& clientSetup() {
  static const ClientSetup kSetup = makeClientSetup(kGroupsWithHybrid, kGroupsClassic, false);
  return kSetup;
}

const ClientSetup& browserSetup() {
  static const ClientSetup kSetup = makeClientSetup(kBrowserGroupsWithHybrid, kBrowserGroupsClassic, true);
  return kSetup;
}

struct TrustSetup {
  X509StorePtr store;
  bool hasCertificates = false;
  std::vector<TrustVariableFault> faults;
};

const TrustSetup& trustSetup() {
  static const TrustSetup kSetup = [] {
    initOpenSSL();
    TrustSetup setup;
    setup.store.reset(X509_STORE_new());
    if (!setup.store) startupFailure("trust store");
    setup.hasCertificates = LoadTrustAnchors(setup.store.get(), SystemTrustLocations(), &setup.faults);
    // OpenSSL fills a certificate's cached extensions (key identifiers,
    // purposes) on first use and later checks them without a lock. Filling
    // them here, before any verifier can share the trust anchors, keeps
    // concurrent verifications to reads of finished data.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(setup.store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
    }
    ERR_clear_error();
    return setup;
  }();
  return kSetup;
}

// ---- Text of OpenSSL values --------------------------------------------------

std::string asn1Text(const ASN1_STRING* s) {
  if (s == nullptr) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n >= 0) {
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return ToValidUTF8(text);
  }
  // A string whose bytes do not fit its declared type (a UTF8String that is
  // not UTF-8): keep what can be kept rather than losing the whole name.
  ERR_clear_error();
  return ToValidUTF8(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                      static_cast<size_t>(ASN1_STRING_length(s))));
}

std::string nameEntry(const X509_NAME* name, int nid, bool last) {
  if (name == nullptr) return "";
  int found = -1;
  for (int idx = -1; (idx = X509_NAME_get_index_by_NID(name, nid, idx)) >= 0;) {
    found = idx;
    if (!last) break;
  }
  if (found < 0) return "";
  return asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, found)));
}

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

// True iff `code` only says that some other error of the queue happened:
// OpenSSL 3.2 and later queue "record layer failure" after the record
// layer's own reason ("wrong version number", "packet length too long").
bool isGenericError(unsigned long code) {
#ifdef SSL_R_RECORD_LAYER_FAILURE
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_RECORD_LAYER_FAILURE;
#else
  (void)code;
  return false;
#endif
}

// The most specific error of the queue: the latest one that is not a
// generic summary of another, else the latest one; 0 when it is empty.
unsigned long mostSpecificError() {
  unsigned long chosen = 0;
  unsigned long last = 0;
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    last = code;
    if (!isGenericError(code)) chosen = code;
  }
  return chosen != 0 ? chosen : last;
}

// The text of OpenSSL error `code`: its reason ("wrong version number").
std::string errorText(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The error of a handshake, read or write that stopped for a reason other
// than waiting. A peer that resets or closes is named by the socket's own
// condition, which says more than OpenSSL's generic protocol error.
Error connectionFailure(const SocketBioState& bio) {
  if (!bio.stopped.ok()) {
    ERR_clear_error();
    return bio.stopped;
  }
  const unsigned long code = mostSpecificError();
  if (bio.lastError != 0 && !internal::WouldBlock(bio.lastError)) {
    return Error::New(internal::SocketErrorText(bio.lastError));
  }
  if (code == 0 || (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
    return ErrEndOfFile();
  }
  return Error::New(errorText(code));
}

}  // namespace

X509Ptr ShareX509(X509* cert) {
  if (cert != nullptr) X509_up_ref(cert);
  return X509Ptr(cert);
}

std::string EncodeDER(X509* cert) {
  const int size = cert != nullptr ? i2d_X509(cert, nullptr) : 0;
  if (size <= 0) return {};
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &out) != size) return {};
  return der;
}

const std::string& ClientGroupsList() { return clientSetup().groups; }

void PrepareOffer(TlsOffer offer) { (void)(offer == TlsOffer::kBrowser ? browserSetup() : clientSetup()); }

bool HybridGroupAvailable() { return ClientGroupsList() == kGroupsWithHybrid; }

SSL_CTX* ClientContext() { return clientSetup().ctx.get(); }

X509_STORE* TrustStore() { return trustSetup().store.get(); }

bool TrustStoreHasCertificates() { return trustSetup().hasCertificates; }

const std::vector<TrustVariableFault>& TrustStoreFaults() { return trustSetup().faults; }

BioPtr internal::NewSocketBIO(internal::NativeSocket socket) {
  BioPtr bio(BIO_new(socketBioMethod()));
  if (!bio) return bio;
  bioState(bio.get())->socket = socket;
  BIO_set_init(bio.get(), 1);
  return bio;
}

std::string TakeOpenSSLError(std::string_view fallback) {
  const unsigned long code = mostSpecificError();
  return code != 0 ? errorText(code) : std::string(fallback);
}

uint16_t GroupIdFromNid(int nid) {
  if (nid == NID_undef) return 0;
  // Groups without a NID of their own come back as their IANA id.
  if (nid & TLSEXT_nid_unknown) return static_cast<uint16_t>(nid & 0xFFFF);
  struct Entry {
    int nid;
    uint16_t id;
  };
  // RFC 8422, RFC 7919, RFC 8446 and RFC 7027 identifiers.
  static const Entry kGroups[] = {
      {NID_sect163k1, 1},          {NID_sect163r1, 2},          {NID_sect163r2, 3},
      {NID_sect193r1, 4},          {NID_sect193r2, 5},          {NID_sect233k1, 6},
      {NID_sect233r1, 7},          {NID_sect239k1, 8},          {NID_sect283k1, 9},
      {NID_sect283r1, 10},         {NID_sect409k1, 11},         {NID_sect409r1, 12},
      {NID_sect571k1, 13},         {NID_sect571r1, 14},         {NID_secp160k1, 15},
      {NID_secp160r1, 16},         {NID_secp160r2, 17},         {NID_secp192k1, 18},
      {NID_X9_62_prime192v1, 19},  {NID_secp224k1, 20},         {NID_secp224r1, 21},
      {NID_secp256k1, 22},         {NID_X9_62_prime256v1, 23},  {NID_secp384r1, 24},
      {NID_secp521r1, 25},         {NID_brainpoolP256r1, 26},   {NID_brainpoolP384r1, 27},
      {NID_brainpoolP512r1, 28},   {NID_X25519, 29},            {NID_X448, 30},
#ifdef NID_brainpoolP256r1tls13
      {NID_brainpoolP256r1tls13, 31}, {NID_brainpoolP384r1tls13, 32}, {NID_brainpoolP512r1tls13, 33},
#endif
      {NID_ffdhe2048, 256},        {NID_ffdhe3072, 257},        {NID_ffdhe4096, 258},
      {NID_ffdhe6144, 259},        {NID_ffdhe8192, 260},
  };
  for (const Entry& e : kGroups) {
    if (e.nid == nid) return e.id;
  }
  return 0;
}

namespace {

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
  SocketBioState* bio = nullptr;  // owned by ssl
};

// A handshake_failure alert in answer to the ClientHello says little by
// itself ("sslv3 alert handshake failure"); it nearly always means that the
// server found no group or cipher it accepts in the offer, so the error
// names what was offered. Other failures keep their text.
Error explainFailure(const Error& failure, const internal::HandshakeRecorder& recorder, TlsOffer offer) {
  if (recorder.alertBeforeServerHello() != internal::kAlertHandshakeFailure) return failure;
  const bool hybrid = clientSetup().groups == kGroupsWithHybrid;
  const char* groups = offer == TlsOffer::kBrowser
                           ? (hybrid ? "X25519MLKEM768, X25519, P-256 and P-384" : "X25519, P-256 and P-384")
                           : (hybrid ? "X25519 and X25519MLKEM768" : "X25519");
  return Errorf("%w (the server accepts none of the offered groups %s, or no offered cipher)", failure, groups);
}

// Runs the handshake of a new session for `offer` over `conn`.
Error runHandshake(const Context& ctx, TcpConn& conn, std::string_view sni, TlsOffer offer, ClientSession& session) {
  if (!conn.valid()) return Error::New("use of closed network connection");
  const internal::NativeSocket socket = internal::SocketOf(conn);
  session.ssl.reset(SSL_new(offer == TlsOffer::kBrowser ? browserSetup().ctx.get() : ClientContext()));
  BioPtr bio = internal::NewSocketBIO(socket);
  if (!session.ssl || !bio) return Error::New(TakeOpenSSLError("out of memory"));
  SSL* ssl = session.ssl.get();
  session.bio = bioState(bio.get());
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

uint16_t negotiatedGroup(SSL* ssl) { return GroupIdFromNid(SSL_get_negotiated_group(ssl)); }

std::vector<Certificate> peerChain(const SSL* ssl) {
  std::vector<Certificate> chain;
  if (STACK_OF(X509)* certs = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(certs); ++i) chain.push_back(CertificateOf(sk_X509_value(certs, i)));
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

std::string GroupName(uint16_t group) {
  switch (group) {
    case kGroupX25519:
      return "X25519";
    case kGroupX25519MLKEM768:
      return "X25519MLKEM768";
    case 23:
      return "P-256";
    case 24:
      return "P-384";
    case 25:
      return "P-521";
    case 30:
      return "X448";
    case 256:
      return "ffdhe2048";
    case 257:
      return "ffdhe3072";
    case 258:
      return "ffdhe4096";
    case 259:
      return "ffdhe6144";
    case 260:
      return "ffdhe8192";
    default:
      return "";
  }
}

ErrorOr<TLSState> ClientHandshake(const Context& ctx, TcpConn& conn, std::string_view sni) {
  ClientSession session;
  if (Error e = runHandshake(ctx, conn, sni, TlsOffer::kProbe, session)) return e;
  SSL* ssl = session.ssl.get();
  TLSState state;
  state.version = static_cast<uint16_t>(SSL_version(ssl));
  state.alpn = selectedAlpn(ssl);
  state.group = negotiatedGroup(ssl);
  state.chain = peerChain(ssl);
  // A polite close; whether the alert leaves does not matter to the caller.
  SSL_shutdown(ssl);
  ERR_clear_error();
  return state;
}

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

Error TlsConn::Close() {
  if (state_->session.ssl && state_->tcp.valid()) {
    SSL_shutdown(state_->session.ssl.get());
    ERR_clear_error();
  }
  return state_->tcp.Close();
}

std::optional<TcpAddr> TlsConn::LocalAddr() const { return state_->tcp.LocalAddr(); }

std::optional<TcpAddr> TlsConn::RemoteAddr() const { return state_->tcp.RemoteAddr(); }

VerifyOutcome VerifyLeaf(X509* leaf, const std::vector<X509*>& intermediates, std::string_view name) {
  VerifyOutcome out;
  if (leaf == nullptr) {
    out.error = "no certificate";
    return out;
  }
  // The stack only borrows the certificates.
  std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * s) { sk_X509_free(s); })> untrusted(
      sk_X509_new_null());
  X509StoreCtxPtr sctx(X509_STORE_CTX_new());
  if (!untrusted || !sctx) {
    out.error = TakeOpenSSLError("out of memory");
    return out;
  }
  for (X509* cert : intermediates) {
    if (!sk_X509_push(untrusted.get(), cert)) {
      out.error = TakeOpenSSLError("out of memory");
      return out;
    }
  }
  if (X509_STORE_CTX_init(sctx.get(), TrustStore(), leaf, untrusted.get()) != 1 ||
      X509_STORE_CTX_set_default(sctx.get(), "ssl_server") != 1) {
    out.error = TakeOpenSSLError("verifier set-up failed");
    return out;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx.get());
  if (!name.empty()) {
    bool set = false;
    if (std::optional<IPAddr> ip = ParseIP(name)) {
      // Certificates carry IPv4 addresses in 4 bytes.
      std::span<const uint8_t> bytes = ip->data();
      if (IsIPv4Mapped(*ip)) bytes = bytes.subspan(12);
      set = X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size()) == 1;
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                                 X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      set = X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1;
    }
    if (!set) {
      ERR_clear_error();
      out.error = "invalid name to verify";
      return out;
    }
  }
  int rc = X509_verify_cert(sctx.get());
  ERR_clear_error();
  if (rc == 1) {
    out.ok = true;
    return out;
  }
  int code = X509_STORE_CTX_get_error(sctx.get());
  out.error = code == X509_V_OK ? "certificate verification failed" : X509_verify_cert_error_string(code);
  return out;
}

std::string SubjectCommonName(X509* cert) {
  return cert ? nameEntry(X509_get_subject_name(cert), NID_commonName, true) : "";
}

std::string IssuerOrganization(X509* cert) {
  return cert ? nameEntry(X509_get_issuer_name(cert), NID_organizationName, false) : "";
}

std::string IssuerCommonName(X509* cert) {
  return cert ? nameEntry(X509_get_issuer_name(cert), NID_commonName, true) : "";
}

std::vector<std::string> DNSNames(X509* cert) {
  std::vector<std::string> names;
  if (cert == nullptr) return names;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> gens(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!gens) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens.get()); ++i) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(gens.get(), i);
    if (gen->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = gen->d.dNSName;
    names.push_back(ToValidUTF8(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                                 static_cast<size_t>(ASN1_STRING_length(dns)))));
  }
  return names;
}

std::optional<std::int64_t> NotAfterUnix(X509* cert) {
  if (cert == nullptr) return std::nullopt;
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Calendar arithmetic of our own rather than timegm, which not every
  // system has; ASN1_TIME_to_tm has checked the fields' ranges.
  using namespace std::chrono;
  const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  const sys_seconds at = day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  return at.time_since_epoch().count();
}

std::string FormatRFC3339(std::int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unixSeconds}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{at - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buf;
}

struct NativeCertificate {
  X509Ptr x509;
};

Certificate CertificateOf(X509* cert) {
  Certificate value;
  if (cert == nullptr) return value;
  value.dnsNames = DNSNames(cert);
  value.subject = SubjectCommonName(cert);
  value.issuer = IssuerOrganization(cert);
  if (value.issuer.empty()) value.issuer = IssuerCommonName(cert);
  value.notAfterUnix = NotAfterUnix(cert);
  value.der = EncodeDER(cert);
  value.native = std::make_shared<const NativeCertificate>(NativeCertificate{ShareX509(cert)});
  return value;
}

ErrorOr<Certificate> DecodeCertificate(std::string_view der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert || in != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("certificate does not parse");
  }
  return CertificateOf(cert.get());
}

Error VerifyChain(const std::vector<Certificate>& chain, std::string_view name) {
  // Certificates without their decoded form are decoded for this call only.
  std::vector<X509Ptr> decoded;
  std::vector<X509*> certs;
  for (const Certificate& cert : chain) {
    if (cert.native) {
      certs.push_back(cert.native->x509.get());
      continue;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(cert.der.data());
    decoded.emplace_back(d2i_X509(nullptr, &in, static_cast<long>(cert.der.size())));
    ERR_clear_error();
    if (!decoded.back()) return Error::New("certificate does not parse");
    certs.push_back(decoded.back().get());
  }
  if (certs.empty()) return Error::New("no certificate");
  const std::vector<X509*> intermediates(certs.begin() + 1, certs.end());
  VerifyOutcome outcome = VerifyLeaf(certs.front(), intermediates, name);
  if (outcome.ok) return Error();
  return Error::New(std::move(outcome.error));
}

}  // namespace virelle::platform
