#include "platform/library/internal/socket_bio.h"

#include <cstring>

namespace virelle::platform {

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

namespace {

// Whether the state's bounds still allow a read or a write; records the
// bound that has ended in `stopped`.
bool withinBounds(internal::SocketBioState* st, internal::Direction direction) {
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
  internal::SocketBioState* st = internal::SocketBioStateOf(bio);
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
  internal::SocketBioState* st = internal::SocketBioStateOf(bio);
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
      return internal::SocketBioStateOf(bio)->eof ? 1 : 0;
    case BIO_C_GET_FD:
      return static_cast<long>(internal::SocketBioStateOf(bio)->socket);
    default:
      return 0;
  }
}

int socketBioCreate(BIO* bio) {
  BIO_set_data(bio, new internal::SocketBioState());
  return 1;
}

int socketBioDestroy(BIO* bio) {
  delete internal::SocketBioStateOf(bio);
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

const BIO_METHOD* socketBioMethod() {
  static const BIO_METHOD* const kMethod = [] {
    internal::InitOpenSSL();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "virelle socket");
    if (m == nullptr || !BIO_meth_set_write(m, socketBioWrite) || !BIO_meth_set_read(m, socketBioRead) ||
        !BIO_meth_set_puts(m, socketBioPuts) || !BIO_meth_set_ctrl(m, socketBioCtrl) ||
        !BIO_meth_set_create(m, socketBioCreate) || !BIO_meth_set_destroy(m, socketBioDestroy)) {
      internal::StartupFailure("socket BIO method");
    }
    return m;
  }();
  return kMethod;
}

}  // namespace

internal::SocketBioState* internal::SocketBioStateOf(BIO* bio) {
  return static_cast<internal::SocketBioState*>(BIO_get_data(bio));
}

BioPtr internal::NewSocketBIO(internal::NativeSocket socket) {
  BioPtr bio(BIO_new(socketBioMethod()));
  if (!bio) return bio;
  SocketBioStateOf(bio.get())->socket = socket;
  BIO_set_init(bio.get(), 1);
  return bio;
}

}  // namespace virelle::platform
