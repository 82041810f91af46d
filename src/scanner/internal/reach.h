// Reaching a server the way a probe does: through the guarded dialer, with
// every read and write bounded, the PROXY header first when asked, then a
// TLS client handshake. The probe and the further handshakes of an
// inspection share it, so all of them meet the same guards.
#pragma once

#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/library/tls.h"
#include "platform/os/socket.h"

namespace virelle::scanner {

// The step at which reaching a server stopped.
enum class ReachStage { kDial, kProxyHeader, kHandshake, kDone };

struct Reach {
  ReachStage stage = ReachStage::kDial;     // the step that failed; kDone on success
  platform::Error error;                    // why it failed
  std::optional<platform::TcpAddr> remote;  // the address the dial reached, once it did
  std::optional<platform::TlsConn> conn;    // the open connection, on success
};

// Dials `endpoint` ("host:port") under `ctx` through the guarded dialer
// (whose guards `ctx` carries), bounds every read and write to `timeout`
// from now, writes a PROXY header of `proxyVersion` (0 for none) and runs a
// client handshake for `offer` with `sni`.
Reach reachServer(const platform::Context& ctx, const std::string& endpoint, platform::Duration timeout,
                  int proxyVersion, const std::string& sni, platform::TlsOffer offer);

}  // namespace virelle::scanner
