// An OpenSSL BIO over one of the OS layer's sockets, for the TLS layer and
// the tests' servers.
#pragma once

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/library/internal/openssl.h"
#include "platform/os/internal/socket.h"
#include "platform/os/socket.h"

namespace virelle::platform::internal {

// What a socket BIO knows: its socket, the outcome of its last call, and
// the bounds of a client connection.
struct SocketBioState {
  NativeSocket socket = kNoSocket;
  int lastError = 0;  // the system's code for the last failed call
  bool eof = false;
  // The bounds of a client connection: its context, and the connection whose
  // read and write deadlines apply. Both outlive the BIO; null for a BIO
  // without bounds (the tests' servers).
  const Context* ctx = nullptr;
  const TcpConn* conn = nullptr;
  Error stopped;  // the bound that ended the last read or write
};

// Returns a BIO over `socket`, which it does not own or close. It sends
// through SendSome, so writing to a connection the peer has closed is an
// error rather than a signal, and reports "would block" as retry so it works
// on blocking and non-blocking sockets alike.
BioPtr NewSocketBIO(NativeSocket socket);

// The state of a BIO that NewSocketBIO made; the BIO owns it.
SocketBioState* SocketBioStateOf(BIO* bio);

}  // namespace virelle::platform::internal
