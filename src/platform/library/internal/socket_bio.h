// An OpenSSL BIO over one of the OS layer's sockets, for the TLS layer and
// the tests' servers.
#pragma once

#include "platform/library/tls.h"
#include "platform/os/internal/socket.h"

namespace virelle::platform::internal {

// Returns a BIO over `socket`, which it does not own or close. It sends
// through SendSome, so writing to a connection the peer has closed is an
// error rather than a signal, and reports "would block" as retry so it works
// on blocking and non-blocking sockets alike.
BioPtr NewSocketBIO(NativeSocket socket);

}  // namespace virelle::platform::internal
